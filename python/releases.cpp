// The release ledger's drain, compiled once with the bridge: every store
// call's leave calls it, and what it does beyond its first look (a give-back,
// one after another with those of the finalisers it runs) stays out of the
// calls' own code.
#include "shared.hpp"

namespace zephlon::tavrix::py {

namespace {

// Drops what a ledger detached, front to back, unless a give-back is under
// way on this call stack (the drain runs in one of its finalisers): then
// they wait for that one.
void drop_detached(basic_vector<PyObject*>&& detached, PyObject* const* reserve, std::size_t reserved) noexcept {
    one_after_another(
        PyThreadState_GetUnchecked(),
        [&] {
            for (PyObject* object : detached)
                drop(object);
            for (std::size_t i = 0; i != reserved; ++i)
                drop(reserve[i]);
        },
        [&](give_back_under_way_t& under_way) {
            under_way.wait(std::move(detached));
            for (std::size_t i = 0; i != reserved; ++i)
                under_way.wait(reserve[i]);
        });
}

} // namespace

// A ledger that holds nothing answers from one load, without its lock. A
// reference recorded during a call is seen here: the recorder's own leave (a
// release) comes before the last leave (an acquire).
void releases_t::drain_() noexcept {
    if (!holding_.load(std::memory_order_acquire))
        return;
    basic_vector<PyObject*> detached;
    PyObject* reserve[reserve_k];
    std::size_t reserved = 0;
    {
        unique_lock guard(guard_);
        if (recorded_.empty() && reserved_ == 0)
            return;
        holding_.store(false, std::memory_order_relaxed);
        detached = std::move(recorded_);
        reserved = std::exchange(reserved_, 0);
        if (reserved != 0)
            std::memcpy(reserve, reserve_, reserved * sizeof(PyObject*));
    }
    drop_detached(std::move(detached), reserve, reserved);
}

} // namespace zephlon::tavrix::py
