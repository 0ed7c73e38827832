// The release ledger's drain past its first look, compiled once with the
// bridge: a leave that finds references recorded calls it, and what it does
// (a give-back, one after another with those of the finalisers it runs)
// stays out of the calls' own code.
#include "shared.hpp"

namespace zephlon::tavrix::py {

namespace {

// Drops what a ledger detached, front to back, unless a give-back is under
// way on this call stack (the drain runs in one of its finalisers): then
// they wait for that one. The drops up to the first that frees its object
// run no code, so that nothing can nest in them: they are made at once,
// and a drain that frees nothing needs no give-back of its own.
void drop_detached(basic_vector<PyObject*>&& detached, PyObject* const* reserve, std::size_t reserved) noexcept {
    std::size_t const recorded = detached.size();
    auto const at = [&](std::size_t i) { return i < recorded ? detached[i] : reserve[i - recorded]; };
    std::size_t first = 0;
    for (; first != recorded + reserved && Py_REFCNT(at(first)) != 1; ++first)
        Py_DECREF(at(first));
    if (first == recorded + reserved)
        return;
    one_after_another(
        PyThreadState_GetUnchecked(),
        [&] {
            for (std::size_t i = first; i != recorded + reserved; ++i)
                drop(at(i));
        },
        [&](give_back_under_way_t& under_way) {
            if (first == 0) {
                under_way.wait(std::move(detached));
                first = recorded;
            }
            for (std::size_t i = first; i != recorded + reserved; ++i)
                under_way.wait(at(i));
        });
}

} // namespace

void releases_t::drain_held_() noexcept {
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
