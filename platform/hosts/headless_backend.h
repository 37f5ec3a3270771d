#pragma once
// The backend without a window: a virtual clock that only moves when the
// program waits, polls or reads it, and input from a script. Whole runs are
// deterministic.

#include "platform/hosts/script.h"
#include "platform/pc/ports/host.h"

#include <optional>

namespace platform {

inline constexpr std::int64_t headless_grace_us = 60LL * 1000000;
inline constexpr int headless_timeout_status = 124;

class headless_backend final : public backend {
public:
    explicit headless_backend(std::optional<script_player> player) : player_(std::move(player)) {}

    std::int64_t now_us(const pc_state& state) override;
    void clock_read(pc_state& state) override;
    void pump(machine& pc) override;
    void wait_until(machine& pc, std::int64_t t) override;
    void idle(machine& pc, std::int64_t wake_by) override;
    void wait_for_input(machine& pc, std::int64_t wake_by) override;
    void present(const pc_state&) override {}

private:
    void advance(machine& pc, std::int64_t t);
    std::int64_t deadline() const;

    std::optional<script_player> player_;
};

} // namespace platform
