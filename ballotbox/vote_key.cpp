/*
 * Turns vote keys, ballots and the box's secret into the fixed-size values the box works with,
 * using libsodium for random bytes and hashing. A key is drawn as bare symbols, shown with a dash,
 * and brought back by parse_key to the bare symbols that hash_key is meant to get. The secret
 * comes from a file that load_or_make_secret reads or creates, and it keys the hash of a vote key;
 * receipts use an unkeyed hash of a salt and the ballot's bytes. start_crypto has to succeed
 * before the rest is used.
 */
#include "ballotbox/vote_key.h"

#include "platform/dos/host_files.h"
#include "platform/dos/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ballotbox {

bool start_crypto()
{
    // sodium_init gives 1 when it was already done, so a second call also counts as success; only
    // a negative value is failure.
    return sodium_init() >= 0;
}

std::string new_key()
{
    std::string symbols;
    // randombytes_uniform draws without the bias a plain remainder by 27 would bring, so each of
    // the 27^8 (about 2^38) keys is equally likely.
    for (std::size_t i = 0; i < key_symbols; ++i)
        symbols += key_alphabet[randombytes_uniform(static_cast<std::uint32_t>(key_alphabet.size()))];
    return format_key(symbols);
}

bool parse_key(std::string_view text, std::string& symbols)
{
    symbols.clear();
    for (char c : text) {
        if (c == '-' || c == ' ' || c == '\t')
            continue;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        // A ninth symbol is refused, not cut off. After false, symbols may hold the part read so
        // far.
        if (key_alphabet.find(c) == std::string_view::npos || symbols.size() == key_symbols)
            return false;
        symbols += c;
    }
    return symbols.size() == key_symbols;
}

std::string format_key(std::string_view symbols)
{
    return std::string(symbols.substr(0, 4)) + "-" + std::string(symbols.substr(4));
}

key_hash hash_key(const box_secret& secret, std::string_view symbols)
{
    key_hash out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(symbols.data()), symbols.size(),
                       secret.data(), secret.size());
    return out;
}

key_hash secret_check_value(const box_secret& secret)
{
    // The label has small letters and blanks, so it can't equal the eight symbols of a parsed key.
    return hash_key(secret, "ballotbox store secret check");
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool same_text(std::string_view a, std::string_view b)
{
    // Hashed first, so that neither the length nor the place of a
    // difference shows in the time taken.
    std::array<std::uint8_t, hash_bytes> ha{}, hb{};
    crypto_generichash(ha.data(), ha.size(), reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
    crypto_generichash(hb.data(), hb.size(), reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
    return sodium_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

std::array<std::uint8_t, salt_bytes> new_salt()
{
    std::array<std::uint8_t, salt_bytes> salt{};
    randombytes_buf(salt.data(), salt.size());
    return salt;
}

std::string receipt_of(std::span<const std::uint8_t> salt, std::string_view bytes)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 16);
    crypto_generichash_update(&state, salt.data(), salt.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::array<std::uint8_t, 16> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    // 10 symbols of 27: about 47 bits, read 5 bits at a time is close enough
    // to even; a receipt identifies, it guards nothing.
    std::string code;
    // One digest byte a symbol: 30 % 27 is 3, which gives F.
    for (std::size_t i = 0; i < 10; ++i) {
        if (i == 5)
            code += '-';
        code += key_alphabet[digest[i] % key_alphabet.size()];
    }
    return code;
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string octal_mode(unsigned mode)
{
    char text[8];
    // The mask drops the file type: 0100644 comes out as "0644".
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

std::string load_or_make_secret(const std::string& path, box_secret& secret)
{
    platform::host_file file;
    if (platform::read_host_file(path, 4096, file).empty()) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            return path + " may be read by others (mode " + octal_mode(st.st_mode) +
                   "); make it private with chmod 600";
        // 32 bytes are 64 hex digits, so with the line end the file must be exactly 65 bytes.
        if (file.bytes.size() != 2 * secret.size() + 1 || file.bytes.back() != '\n' ||
            sodium_hex2bin(secret.data(), secret.size(), file.bytes.data(), 2 * secret.size(), nullptr, nullptr,
                           nullptr) != 0)
            return path + " is not a box secret; move it away to make a new one (the keys made with it stop working)";
        return {};
    }
    // A file that is there but can't be read must not be taken for a first use: a new secret would
    // make every key hashed with the old one unknown.
    if (::access(path.c_str(), F_OK) == 0)
        return path + " cannot be read: " + std::strerror(errno);
    randombytes_buf(secret.data(), secret.size());
    const std::string text = hex(secret) + "\n";
    // Made whole under a temporary name, private from the start, then linked
    // in: two boxes starting at once end with one secret.
    std::string temporary;
    const int fd = platform::create_temporary_beside(path, temporary);
    if (fd < 0)
        return "the box's secret cannot be made beside " + path + ": " + std::strerror(errno);
    ::fchmod(fd, 0600);
    const bool written = platform::write_all_synced(fd, text);
    ::close(fd);
    // link fails when the name exists, where rename would replace it, so the first box's secret
    // stands.
    const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
    // Kept at once, because the unlink below may change errno.
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (!linked) {
        // Another box got there first: its secret is read over the one drawn here.
        if (written && link_error == EEXIST)
            return load_or_make_secret(path, secret);
        return "the box's secret cannot be written to " + path + ": " + std::strerror(link_error);
    }
    platform::sync_folder_of(path);
    return {};
}

} // namespace ballotbox
