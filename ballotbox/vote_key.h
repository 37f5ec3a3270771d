#pragma once
// Vote keys and receipts: what a voter types or scans, and what the box
// keeps of them. A key is 8 symbols of an alphabet without look-alikes or
// vowels, shown as ABCD-EFGH; the box stores only a keyed hash of it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ballotbox {

// No 0/O, 1/I/L, no vowels (Y neither): no word, nothing misread.
inline constexpr std::string_view key_alphabet = "BCDFGHJKMNPQRSTVWXZ23456789";
inline constexpr std::size_t key_symbols = 8;
inline constexpr std::size_t secret_bytes = 32;
inline constexpr std::size_t hash_bytes = 32;
inline constexpr std::size_t salt_bytes = 16;

using box_secret = std::array<std::uint8_t, secret_bytes>;
using key_hash = std::array<std::uint8_t, hash_bytes>;

// Sets libsodium up; false when the system's random source cannot be used.
bool start_crypto();

// A new key from the system's random source, as ABCD-EFGH.
std::string new_key();

// Reads a key as a voter may type it: any case, blanks and dashes anywhere.
// True with the 8 symbols in `symbols`; false when it cannot be a key.
bool parse_key(std::string_view text, std::string& symbols);

// ABCDEFGH as ABCD-EFGH.
std::string format_key(std::string_view symbols);

key_hash hash_key(const box_secret& secret, std::string_view symbols);

// Equal in time that does not depend on where they differ.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool same_text(std::string_view a, std::string_view b);

// The receipt of a stored ballot: a short code of its bytes and a random
// salt, so that it says nothing of what the ballot holds.
std::array<std::uint8_t, salt_bytes> new_salt();
std::string receipt_of(std::span<const std::uint8_t> salt, std::string_view bytes);

// The box's secret, in `path` (mode 0600), made there on first use: "" or the reason.
std::string load_or_make_secret(const std::string& path, box_secret& secret);

// The check value a store keeps of the secret its keys are hashed with: a
// keyed hash of a fixed label, which tells nothing of the secret.
key_hash secret_check_value(const box_secret& secret);

// A file's permission bits as chmod takes them: "0644".
std::string octal_mode(unsigned mode);

std::string hex(std::span<const std::uint8_t> bytes);

} // namespace ballotbox
