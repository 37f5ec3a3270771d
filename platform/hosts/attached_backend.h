#pragma once
// The backend of a program started from the shell with a window: the shell
// shows the shared screen and delivers input into the shared state, so this
// side only keeps time and waits.

#include "platform/launchers/shared_pc.h"
#include "platform/pc/ports/host.h"
#include "platform/pc/ports/machine_sharing.h"

namespace platform {

class attached_backend final : public backend, public machine_sharing {
public:
    attached_backend(shared_pc& shared, bool unthrottled) : shared_(shared), unthrottled_(unthrottled) {}

    std::int64_t now_us(const pc_state& state) override;
    void pump(machine& pc) override;
    void wait_until(machine& pc, std::int64_t t) override;
    void idle(machine& pc, std::int64_t wake_by) override;
    void wait_for_input(machine& pc, std::int64_t wake_by) override;
    void present(const pc_state&) override {}
    bool unthrottled() const override { return unthrottled_; }
    bool real_time() const override { return true; }
    void lock_input() override { shared_.lock(); }
    void unlock_input() override { shared_.unlock(); }

private:
    shared_pc& shared_;
    bool unthrottled_;
};

} // namespace platform
