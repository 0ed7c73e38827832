// The transaction slots of every kind. Included by store_ops.hpp after
// `bridge_support`.
//
// A transaction handle is the store's own transaction object placed in the
// interpreter's memory; it names its store, so every slot but
// `transaction_make` takes the handle alone. The wrappers take the store's
// (or partitions') locks and the engines validate; the slots only bracket the
// calls that may drop values on the container's ledger, copy values out under
// the locks, and compose the window forms.
//
// A staged transaction refuses every write (upsert, erase, window erase) with
// `operation_not_permitted_k` and changes nothing: stage installed exactly
// the writes made before it, and commit and rollback act on exactly those.
// Reads and watches stay allowed.
//
// Scans and the whole-store erase walk the transaction's view in ascending
// key order (merged across the partitions of a partitioned store), so a scan
// with a limit lists the smallest keys.
#pragma once

namespace zephlon::tavrix::py {

template <typename store_type_>
struct transaction_slots : bridge_support<store_type_> {
    using support_t = bridge_support<store_type_>;
    using store_t = typename support_t::store_t;
    using value_t = typename support_t::value_t;
    using transaction_t = typename support_t::transaction_t;
    using ledger_bracket_t = typename support_t::ledger_bracket_t;
    using keys_t = basic_vector<key_variant_t, default_allocator<key_variant_t>>;

    static constexpr bool associative_k = support_t::associative_k;
    static constexpr bool ordered_k = support_t::ordered_k;

    /* ---- handles -------------------------------------------------------- */

    // The handle's memory is taken after every store lock of the opening is
    // released; when it is refused, the opened transaction (which holds no
    // write and is not staged) retires its lease where it stands.
    static expected<void*> transaction_make(void* store) noexcept {
        return support_t::handle_of_made(support_t::store_of(store).transaction());
    }

    // A hold step (`hold_k` waits, `try_hold_k` only tries) through
    // `take(how)`, which answers whether it took the hold.
    template <typename take_type_>
    static status_t taken(commit_step_t step, take_type_&& take) noexcept {
        if (step == commit_step_t::hold_k) {
            (void)take(acquisition_t::blocking_k);
            return status_t::success_k;
        }
        if (step == commit_step_t::try_hold_k)
            return take(acquisition_t::trying_k) ? status_t::success_k : status_t::operation_would_block_k;
        return status_t::invalid_argument_k;
    }

    // Opening several stores' transactions at one cut: the caller takes
    // every store's whole hold, opens each under it and releases them all.
    static status_t store_hold_step(void* store, commit_step_t step) noexcept {
        store_t& self = support_t::store_of(store);
        if (step == commit_step_t::release_k) {
            self.release_whole_hold();
            return status_t::success_k;
        }
        return taken(step, [&](acquisition_t how) noexcept { return self.take_whole_hold(how); });
    }

    // The handle's memory is taken under the hold; it is the raw domain's,
    // which needs no interpreter lock.
    static expected<void*> transaction_make_held(void* store) noexcept {
        return support_t::handle_of_made(support_t::store_of(store).transaction_held());
    }

    // Whatever state the handle is in: a staged one withdraws its versions
    // under the store's lock (each staged partition's writing lock) before
    // its snapshot lease goes.
    static void transaction_destroy(releases_t& releases, void* transaction) noexcept {
        ledger_bracket_t const bracket(releases);
        if (transaction)
            support_t::release_python_storage(&support_t::transaction_of(transaction));
    }

    /* ---- point reads ---------------------------------------------------- */

    static expected<bool> transaction_contains(void* transaction, key_variant_t const& key) noexcept {
        return support_t::transaction_of(transaction).contains(key);
    }

    // A read that could not be recorded wins over what the lookup found.
    static expected<value_variant_t> transaction_find(releases_t& releases, void* transaction,
                                                      key_variant_t const& key) noexcept
        requires associative_k
    {
        ledger_bracket_t const bracket(releases);
        expected<value_variant_t> answer(status_t::key_not_found_k);
        status_t const read = support_t::transaction_of(transaction).find(
            key, [&](value_t const& element) noexcept { answer = element.mapped.copy(); });
        if (failed(read) && read != status_t::key_not_found_k)
            return read;
        return answer;
    }

    /* ---- writes and watches --------------------------------------------- */

    // The key and the value are taken in every outcome; what a refused write
    // leaves of them is dropped inside the bracket.
    static status_t transaction_upsert(releases_t& releases, void* transaction, key_variant_t&& key,
                                       value_variant_t* value) noexcept {
        ledger_bracket_t const bracket(releases);
        value_t element = support_t::element_of(std::move(key), value);
        return support_t::transaction_of(transaction).upsert(std::move(element));
    }

    static status_t transaction_erase(releases_t& releases, void* transaction, key_variant_t const& key) noexcept {
        ledger_bracket_t const bracket(releases);
        return support_t::transaction_of(transaction).erase(key);
    }

    static status_t transaction_watch(void* transaction, key_variant_t const& key) noexcept {
        return support_t::transaction_of(transaction).watch(key);
    }

    /* ---- phases --------------------------------------------------------- */

    static status_t transaction_stage(releases_t& releases, void* transaction) noexcept {
        ledger_bracket_t const bracket(releases);
        return support_t::transaction_of(transaction).stage();
    }

    static status_t transaction_commit(releases_t& releases, void* transaction) noexcept {
        ledger_bracket_t const bracket(releases);
        return support_t::transaction_of(transaction).commit();
    }

    // A commit of several stores as one, in steps: the front end takes every
    // participant's hold, validates all, publishes all only when all
    // validated, releases every hold and then finishes each (the strict
    // level's wait, the new snapshot, pruning). A try that finds the hold
    // taken answers `operation_would_block_k` and holds nothing. Publishing
    // and pruning drop values: the caller keeps the container's ledger
    // bracket open from the first step to the last, so one bracket serves
    // the whole commit.
    static status_t transaction_commit_step(void* transaction, commit_step_t step) noexcept {
        transaction_t& self = support_t::transaction_of(transaction);
        switch (step) {
        case commit_step_t::hold_k:
        case commit_step_t::try_hold_k:
            return taken(step, [&](acquisition_t how) noexcept { return self.take_commit_hold(how); });
        case commit_step_t::validate_k:
            return self.validate_held();
        case commit_step_t::publish_k:
            self.publish_held();
            return status_t::success_k;
        case commit_step_t::release_k:
            self.release_commit_hold();
            return status_t::success_k;
        case commit_step_t::finish_k:
            self.finish_commit();
            return status_t::success_k;
        case commit_step_t::reset_held_k:
            return self.reset_held();
        }
        return status_t::invalid_argument_k;
    }

    static status_t transaction_rollback(releases_t& releases, void* transaction) noexcept {
        ledger_bracket_t const bracket(releases);
        return support_t::transaction_of(transaction).rollback();
    }

    static status_t transaction_reset(releases_t& releases, void* transaction) noexcept {
        ledger_bracket_t const bracket(releases);
        return support_t::transaction_of(transaction).reset();
    }

    /* ---- scan ----------------------------------------------------------- */

    // Appends a copy of one element: its key and, for a map, its value (a
    // set's entry carries the signed integer 0). Nothing is appended when a
    // copy or the vector's growth fails.
    static status_t collect(value_t const& element, entries_t& into) noexcept {
        expected<key_variant_t> key = support_t::key_of(element).copy();
        if (!key)
            return key.status();
        expected<value_variant_t> value = support_t::copy_value_of(element);
        if (!value)
            return value.status();
        return into.push_back(entry_t(std::move(*key), std::move(*value)));
    }

    // The walk always covers the whole window, whatever the limit or a
    // failed copy, so that what the serializable levels record is the whole
    // window read. The walk's own failure (a recording) comes first.
    static status_t transaction_scan(releases_t& releases, void* transaction, key_variant_t const* lower,
                                     key_variant_t const* upper, std::uint64_t limit, entries_t& collected) noexcept
        requires ordered_k
    {
        ledger_bracket_t const bracket(releases);
        transaction_t const& self = support_t::transaction_of(transaction);
        status_t collecting = status_t::success_k;
        std::uint64_t taken = 0;
        auto step = [&](value_t const& element) noexcept {
            if (failed(collecting) || taken == limit)
                return;
            collecting = collect(element, collected);
            if (succeeded(collecting))
                ++taken;
        };
        status_t walked = status_t::success_k;
        if (lower && upper)
            walked = self.range(*lower, *upper, step);
        else if (lower)
            walked = self.range_from(*lower, step);
        else if (upper)
            walked = self.range_up_to(*upper, step);
        else
            walked = self.for_each(step);
        return first_failure(walked, collecting);
    }

    /* ---- window erase --------------------------------------------------- */

    static status_t transaction_erase_range(releases_t& releases, void* transaction, key_variant_t const* lower,
                                            key_variant_t const* upper) noexcept
        requires ordered_k
    {
        ledger_bracket_t const bracket(releases);
        transaction_t& self = support_t::transaction_of(transaction);
        return support_t::erase_window(self, lower, upper,
                                       [&]() noexcept { return erase_everything_(self); });
    }

    static constexpr void fill(store_ops_t& table) noexcept {
        table.transaction_make = &transaction_make;
        table.transaction_destroy = &transaction_destroy;
        table.transaction_contains = &transaction_contains;
        table.transaction_upsert = &transaction_upsert;
        table.transaction_erase = &transaction_erase;
        table.transaction_watch = &transaction_watch;
        table.transaction_stage = &transaction_stage;
        table.transaction_commit = &transaction_commit;
        table.transaction_rollback = &transaction_rollback;
        table.transaction_reset = &transaction_reset;
        table.transaction_commit_step = &transaction_commit_step;
        table.store_hold_step = &store_hold_step;
        table.transaction_make_held = &transaction_make_held;
        if constexpr (associative_k)
            table.transaction_find = &transaction_find;
        if constexpr (ordered_k) {
            table.transaction_scan = &transaction_scan;
            table.transaction_erase_range = &transaction_erase_range;
        }
    }

  private:
    // The keys are gathered under shared locks and erased one by one
    // afterwards. Another writer may remove a gathered key in between (the
    // monotonic kinds read the latest committed state): that key is already
    // gone, which is what was asked, so the erase goes on past it.
    static status_t erase_everything_(transaction_t& self) noexcept
        requires ordered_k
    {
        if (self.staging() == staging_t::staged_k)
            return status_t::operation_not_permitted_k;
        keys_t doomed;
        status_t gathering = status_t::success_k;
        (void)self.for_each([&](value_t const& element) noexcept {
            if (failed(gathering))
                return;
            expected<key_variant_t> key = support_t::key_of(element).copy();
            gathering = key ? doomed.push_back(std::move(*key)) : key.status();
        });
        if (failed(gathering))
            return gathering;
        for (key_variant_t const& key : doomed) {
            status_t const erased = self.erase(key);
            if (failed(erased) && erased != status_t::key_not_found_k)
                return erased;
        }
        return status_t::success_k;
    }
};

}  // namespace zephlon::tavrix::py
