// One versioned store shared between threads behind one reader-writer lock.
//
// Reads take the lock shared; writes to the shared store take it exclusively;
// writes into a transaction's private write set take none; everything that
// moves a transaction between phases (open, stage, commit, rollback, reset,
// withdrawal on destruction) and every window erase takes it exclusively. The
// wrapper adds no status of its own: each operation returns the inner store's
// or transaction's status unchanged.
//
// The lock is never held between calls, except by a caller that commits
// several stores as one: it takes each store's commit hold (this lock,
// exclusively), validates and publishes under it, and releases it before it
// finishes the commit (see `take_commit_hold`). No wrapper operation calls
// another locking wrapper operation: the lock is not re-entrant, and a nested
// shared acquisition deadlocks against a queued writer. Inside, the snapshot
// engine takes its clock's mutex, which always nests inside this lock.
//
// The ordered cursor holds no lock, lease or snapshot between steps: each
// step re-seeks from the last key it handed out, under the shared lock, or,
// when no exclusive hold came in between, goes on from the node it handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tavrix/shared.hpp"
#include "tavrix/snapshot_clock.hpp"
#include "tavrix/versioning.hpp"

namespace zephlon::tavrix {

template <typename Store, typename Mutex = spin_shared_mutex_t>
class locked_store {
  public:
    using mutex_t = Mutex;
    using inner_store_t = Store;
    using inner_transaction_t = typename Store::transaction_t;
    using value_t = typename Store::value_t;
    using identifier_t = typename Store::identifier_t;
    using generation_t = ::zephlon::tavrix::generation_t;

    static constexpr isolation_t isolation_k = Store::isolation_k;
    static constexpr bool inner_is_ordered_k = requires(Store& s) { s.pop_smallest(); };
    static constexpr bool inner_shares_clock_k = requires(Store& s, snapshot_clock_t& c) { s.attach_clock(c); };
    static constexpr bool inner_stamps_commits_k = requires(inner_transaction_t& t) { t.publish_stamped(); };

    class transaction_t;
    class ordered_cursor_t;

    template <typename... Args>
    static expected<locked_store> make(Args&&... args) noexcept {
        expected<Store> inner = Store::make(std::forward<Args>(args)...);
        if (!inner)
            return inner.status();
        return expected<locked_store>(locked_store(std::move(*inner)));
    }

    // A moved store gets a fresh, free lock: lock state never travels.
    locked_store(locked_store&& other) noexcept : inner_store_(std::move(other.inner_store_)) {}
    locked_store(locked_store const&) = delete;
    locked_store& operator=(locked_store const&) = delete;

    /* ---- reads: shared ------------------------------------------------- */

    std::size_t size() const noexcept {
        shared_lock<Mutex> guard(mutex_);
        return inner_store_.size();
    }

    template <typename K>
    expected<bool> contains(K const& key) const noexcept {
        shared_lock<Mutex> guard(mutex_);
        bool found = false;
        inner_store_.find(key, [&](value_t const&) { found = true; }, no_op<>());
        return expected<bool>(found);
    }

    template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
    status_t find(K const& key, Found&& found = Found(), Missing&& missing = Missing()) const noexcept {
        shared_lock<Mutex> guard(mutex_);
        return inner_store_.find(key, found, missing);
    }

    template <typename Visit>
    status_t for_each(Visit&& visit) const noexcept {
        shared_lock<Mutex> guard(mutex_);
        return inner_store_.for_each(visit);
    }

    /* ---- writes: exclusive --------------------------------------------- */

    status_t upsert(value_t&& value) noexcept {
        exclusive_t const guard(*this);
        return inner_store_.upsert(std::move(value));
    }

    // One lock for the whole batch, so no reader sees part of it.
    template <typename Iterator>
    status_t upsert(Iterator first, Iterator last) noexcept {
        exclusive_t const guard(*this);
        return inner_store_.upsert(first, last);
    }

    template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
    status_t erase(K const& key, Found&& found = Found(), Missing&& missing = Missing()) noexcept {
        exclusive_t const guard(*this);
        return inner_store_.erase(key, found, missing);
    }

    template <typename Inserted = no_op<>, typename Existing = no_op<>>
    status_t insert_if_missing(value_t&& value, Inserted&& inserted = Inserted(),
                               Existing&& existing = Existing()) noexcept {
        exclusive_t const guard(*this);
        return inner_store_.insert_if_missing(std::move(value), inserted, existing);
    }

    template <typename Found = no_op<>, typename Missing = no_op<>>
        requires inner_is_ordered_k
    status_t pop_smallest(Found&& found = Found(), Missing&& missing = Missing()) noexcept {
        exclusive_t const guard(*this);
        return inner_store_.pop_smallest(found, missing);
    }

    template <typename Callback = no_op<>>
        requires inner_is_ordered_k
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         Callback&& callback = Callback()) noexcept {
        exclusive_t const guard(*this);
        return inner_store_.erase_range(lower, upper, callback);
    }

    template <typename Callback = no_op<>>
        requires inner_is_ordered_k
    status_t erase_from(identifier_t const& lower, Callback&& callback = Callback()) noexcept {
        exclusive_t const guard(*this);
        return inner_store_.erase_from(lower, callback);
    }

    template <typename Callback = no_op<>>
        requires inner_is_ordered_k
    status_t erase_up_to(identifier_t const& upper, Callback&& callback = Callback()) noexcept {
        exclusive_t const guard(*this);
        return inner_store_.erase_up_to(upper, callback);
    }

    status_t clear() noexcept {
        exclusive_t const guard(*this);
        return inner_store_.clear();
    }

    expected<transaction_t> transaction() noexcept {
        exclusive_t const guard(*this);
        return transaction_held();
    }

    /* ---- opening at one cut with other stores ----------------------------- */

    // For a caller that opens (or resets) transactions on several stores as
    // one cut: it takes every store's whole hold, opens each transaction
    // under it and releases them all, so that no commit over several stores
    // is seen in one of them and not in another. The hold is the lock,
    // exclusively, as `transaction()` takes it; a try that finds it taken
    // takes nothing. Every stamp of the store is drawn and ended under this
    // lock, so under it the published stamp is the newest.
    bool take_whole_hold(acquisition_t how) noexcept { return hold_exclusively_(how); }

    void release_whole_hold() noexcept { mutex_.unlock(); }

    // Under the caller's whole hold.
    expected<transaction_t> transaction_held() noexcept {
        expected<inner_transaction_t> inner = inner_store_.transaction();
        if (!inner)
            return inner.status();
        return expected<transaction_t>(transaction_t(*this, std::move(*inner)));
    }

    /* ---- cursors: nothing is read until the first step ------------------ */

    ordered_cursor_t cursor() const noexcept
        requires inner_is_ordered_k
    {
        return ordered_cursor_t(*this, identifier_t(), identifier_t(), cursor_seed_t::the_smallest_k,
                                cursor_limit_t::the_whole_keyspace_k);
    }

    ordered_cursor_t cursor_from(identifier_t from) const noexcept
        requires inner_is_ordered_k
    {
        return ordered_cursor_t(*this, std::move(from), identifier_t(), cursor_seed_t::the_given_bound_k,
                                cursor_limit_t::the_whole_keyspace_k);
    }

    ordered_cursor_t cursor_up_to(identifier_t upper) const noexcept
        requires inner_is_ordered_k
    {
        return ordered_cursor_t(*this, identifier_t(), std::move(upper), cursor_seed_t::the_smallest_k,
                                cursor_limit_t::up_to_the_bound_k);
    }

    ordered_cursor_t cursor_range(identifier_t from, identifier_t upper) const noexcept
        requires inner_is_ordered_k
    {
        return ordered_cursor_t(*this, std::move(from), std::move(upper), cursor_seed_t::the_given_bound_k,
                                cursor_limit_t::up_to_the_bound_k);
    }

    // The whole store held shared, for walks that must hold two stores at
    // once and take their locks in one global order (set algebra).
    class shared_hold_t {
      public:
        explicit shared_hold_t(locked_store const& store) noexcept : guard_(store.mutex_) {}

      private:
        shared_lock<Mutex> guard_;
    };

    template <typename Visit>
    status_t for_each_held(Visit&& visit) const noexcept {
        return inner_store_.for_each(visit);
    }

    template <typename K>
    expected<bool> contains_held(K const& key) const noexcept {
        return inner_store_.contains(key);
    }

    // For tests and diagnostics: the store without its lock. Callers take
    // the lock themselves or know that no other thread runs.
    Store const& inner_unlocked() const noexcept { return inner_store_; }
    Mutex& mutex() const noexcept { return mutex_; }

    /* ---- the transaction handle ----------------------------------------- */

    class transaction_t {
      public:
        transaction_t(transaction_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), inner_transaction_(std::move(other.inner_transaction_)),
              unrenewed_stamp_(std::exchange(other.unrenewed_stamp_, 0)) {}

        // Whatever this handle held is withdrawn first, under the lock.
        transaction_t& operator=(transaction_t&& other) noexcept {
            if (this == &other)
                return *this;
            withdraw_();
            store_ = std::exchange(other.store_, nullptr);
            unrenewed_stamp_ = std::exchange(other.unrenewed_stamp_, 0);
            // Inner transactions need not be assignable: rebuild in place.
            std::destroy_at(&inner_transaction_);
            ::new (static_cast<void*>(&inner_transaction_)) inner_transaction_t(std::move(other.inner_transaction_));
            return *this;
        }

        transaction_t(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t const&) = delete;

        ~transaction_t() noexcept { withdraw_(); }

        status_t watch(identifier_t const& key) noexcept {
            shared_lock<Mutex> guard(store_->mutex_);
            return inner_transaction_.watch(key);
        }

        // Only the private write set changes: no lock.
        status_t upsert(value_t&& value) noexcept { return inner_transaction_.upsert(std::move(value)); }

        template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
        status_t erase(K const& key, Found&& found = Found(), Missing&& missing = Missing()) noexcept {
            shared_lock<Mutex> guard(store_->mutex_);
            return inner_transaction_.erase(key, found, missing);
        }

        template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
        status_t find(K const& key, Found&& found = Found(), Missing&& missing = Missing()) const noexcept {
            shared_lock<Mutex> guard(store_->mutex_);
            return inner_transaction_.find(key, found, missing);
        }

        template <typename K>
        expected<bool> contains(K const& key) const noexcept {
            shared_lock<Mutex> guard(store_->mutex_);
            return inner_transaction_.contains(key);
        }

        template <typename Visit>
        status_t for_each(Visit&& visit) const noexcept {
            shared_lock<Mutex> guard(store_->mutex_);
            return inner_transaction_.for_each(visit);
        }

        template <typename Visit>
            requires inner_is_ordered_k
        status_t range(identifier_t const& lower, identifier_t const& upper, Visit&& visit) const noexcept {
            shared_lock<Mutex> guard(store_->mutex_);
            return inner_transaction_.range(lower, upper, visit);
        }

        template <typename Visit>
            requires inner_is_ordered_k
        status_t range_from(identifier_t const& lower, Visit&& visit) const noexcept {
            shared_lock<Mutex> guard(store_->mutex_);
            return inner_transaction_.range_from(lower, visit);
        }

        template <typename Visit>
            requires inner_is_ordered_k
        status_t range_up_to(identifier_t const& upper, Visit&& visit) const noexcept {
            shared_lock<Mutex> guard(store_->mutex_);
            return inner_transaction_.range_up_to(upper, visit);
        }

        template <typename Callback = no_op<>>
            requires inner_is_ordered_k
        status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                             Callback&& callback = Callback()) noexcept {
            exclusive_t const guard(*store_);
            return inner_transaction_.erase_range(lower, upper, callback);
        }

        template <typename Callback = no_op<>>
            requires inner_is_ordered_k
        status_t erase_from(identifier_t const& lower, Callback&& callback = Callback()) noexcept {
            exclusive_t const guard(*store_);
            return inner_transaction_.erase_from(lower, callback);
        }

        template <typename Callback = no_op<>>
            requires inner_is_ordered_k
        status_t erase_up_to(identifier_t const& upper, Callback&& callback = Callback()) noexcept {
            exclusive_t const guard(*store_);
            return inner_transaction_.erase_up_to(upper, callback);
        }

        status_t stage() noexcept {
            exclusive_t const guard(*store_);
            return inner_transaction_.stage();
        }

        status_t commit() noexcept {
            exclusive_t const guard(*store_);
            return inner_transaction_.commit();
        }

        /* -- a commit whose hold the caller keeps ----------------------------- */

        // For a caller that commits several stores as one: it takes every
        // store's hold, validates each transaction under it, publishes them
        // all only if all validated, releases the holds and then finishes
        // each. While the hold lasts the caller enters no other operation of
        // this transaction. The hold is the store's lock, exclusively; a
        // try that finds it taken takes nothing.
        bool take_commit_hold(acquisition_t how) noexcept { return store_->hold_exclusively_(how); }

        void release_commit_hold() noexcept { store_->mutex_.unlock(); }

        status_t validate_held() const noexcept { return inner_transaction_.validate_for_commit(); }

        // Cannot fail. The snapshot engine's stamp is drawn and ended here,
        // under the hold.
        void publish_held() noexcept {
            if constexpr (inner_stamps_commits_k)
                unrenewed_stamp_ = inner_transaction_.publish_stamped();
            else
                inner_transaction_.publish_under();
        }

        // After the release: the wait for the stamp and the new snapshot need
        // no store lock; pruning the published keys takes it once more.
        void finish_commit() noexcept {
            if constexpr (inner_stamps_commits_k) {
                inner_transaction_.renew_snapshot_after(std::exchange(unrenewed_stamp_, 0));
                exclusive_t const guard(*store_);
                inner_transaction_.prune_committed();
            }
        }

        status_t rollback() noexcept {
            exclusive_t const guard(*store_);
            return inner_transaction_.rollback();
        }

        status_t reset() noexcept {
            exclusive_t const guard(*store_);
            return reset_held();
        }

        // Under the caller's whole hold of the store (`take_whole_hold`).
        status_t reset_held() noexcept {
            if constexpr (std::is_void_v<decltype(inner_transaction_.reset())>) {
                inner_transaction_.reset();
                return status_t::success_k;
            } else {
                return inner_transaction_.reset();
            }
        }

        staging_t staging() const noexcept { return inner_transaction_.staging(); }
        inner_transaction_t const& inner() const noexcept { return inner_transaction_; }

      private:
        friend class locked_store;

        transaction_t(locked_store& store, inner_transaction_t&& inner) noexcept
            : store_(&store), inner_transaction_(std::move(inner)) {}

        // A staged transaction's versions sit in the shared store, so taking
        // them out is a write: it happens under the exclusive lock, by moving
        // the inner transaction into a scope that holds it.
        void withdraw_() noexcept {
            if (!store_ || inner_transaction_.staging() != staging_t::staged_k)
                return;
            exclusive_t const guard(*store_);
            inner_transaction_t doomed(std::move(inner_transaction_));
        }

        locked_store* store_;
        inner_transaction_t inner_transaction_;
        // Published under the hold, not yet waited for by `finish_commit`.
        generation_t unrenewed_stamp_ = 0;
    };

    /* ---- the resumable ordered cursor ------------------------------------ */

    class ordered_cursor_t {
      public:
        ordered_cursor_t() noexcept = default;
        ordered_cursor_t(ordered_cursor_t&&) noexcept = default;
        ordered_cursor_t& operator=(ordered_cursor_t&&) noexcept = default;

        bool exhausted() const noexcept { return !store_ || drained_; }

        // One step: hands the next element to `found` under the shared lock,
        // or drains the cursor for good. A key that cannot be copied into the
        // cursor's position, or an element that `found` refuses (`offer`), is
        // not handed out and leaves the cursor where it was, reported as the
        // failure, so a step that ran out of memory is never mistaken for the
        // end of the walk and never costs a key.
        template <typename Found = no_op<>, typename Missing = no_op<>>
        status_t next(Found&& found = Found(), Missing&& missing = Missing()) noexcept {
            if (exhausted())
                return status_t::success_k;
            shared_lock<Mutex> guard(store_->mutex_);
            bool handed_out = false;
            status_t status = status_t::success_k;
            auto visit = [&](value_t const& element) {
                identifier_t const& key = identifier_of(element);
                if (limit_ == cursor_limit_t::up_to_the_bound_k && !store_->key_less_(key, bound_))
                    return;
                expected<identifier_t> copy = copy_safely(key);
                if (!copy) {
                    status = copy.status();
                    return;
                }
                status = offer(found, element);
                if (failed(status))
                    return;
                position_ = std::move(*copy);
                handed_out = true;
            };
            Store const& inner = store_->inner_store_;
            if constexpr (resumable_k)
                step_from_(inner, visit, missing, handed_out);
            else
                switch (seed_) {
                case cursor_seed_t::the_smallest_k: inner.smallest(visit, missing); break;
                case cursor_seed_t::the_given_bound_k: inner.lower_bound(position_, visit, missing); break;
                case cursor_seed_t::past_the_last_k: inner.upper_bound(position_, visit, missing); break;
                }
            if (handed_out)
                seed_ = cursor_seed_t::past_the_last_k;
            else if (succeeded(status))
                drained_ = true;
            return status;
        }

      private:
        friend class locked_store;

        ordered_cursor_t(locked_store const& store, identifier_t position, identifier_t bound, cursor_seed_t seed,
                         cursor_limit_t limit) noexcept
            : store_(&store), position_(std::move(position)), bound_(std::move(bound)), seed_(seed), limit_(limit) {}

        // An inner store that names its positions lets a step go on from the
        // node the last step handed out, instead of descending from the root,
        // as long as no exclusive hold came between the two steps: then the
        // successor of that node is exactly what a descent past `position_`
        // would find. Any write in between makes the step descend again, so
        // a removed key is never handed out and an inserted one is seen.
        static constexpr bool resumable_k = requires(Store const& s, typename Store::position_t& p) {
            s.first_readable_from(p, no_op<>(), no_op<>(), p);
        };
        struct no_positions_t {
            struct position_t {};
        };
        using position_t = typename std::conditional_t<resumable_k, Store, no_positions_t>::position_t;

        template <typename Visit, typename Missing>
        void step_from_(Store const& inner, Visit& visit, Missing& missing, bool const& handed_out) noexcept {
            position_t from;
            if (seed_ == cursor_seed_t::past_the_last_k && resume_valid_ &&
                resume_holds_ == store_->exclusive_holds_)
                from = std::next(resume_at_);
            else if (seed_ == cursor_seed_t::the_smallest_k)
                from = inner.first_position();
            else if (seed_ == cursor_seed_t::the_given_bound_k)
                from = inner.position_at(position_);
            else
                from = inner.position_after(position_);
            position_t handed_at;
            inner.first_readable_from(from, visit, missing, handed_at);
            if (!handed_out)
                return;
            resume_at_ = handed_at;
            resume_holds_ = store_->exclusive_holds_;
            resume_valid_ = true;
        }

        locked_store const* store_ = nullptr;
        identifier_t position_{};
        identifier_t bound_{};
        cursor_seed_t seed_ = cursor_seed_t::the_smallest_k;
        cursor_limit_t limit_ = cursor_limit_t::the_whole_keyspace_k;
        bool drained_ = false;
        bool resume_valid_ = false;
        std::uint64_t resume_holds_ = 0;
        [[no_unique_address]] position_t resume_at_{};
    };

  private:
    explicit locked_store(Store&& inner) noexcept : inner_store_(std::move(inner)) {}

    // Every exclusive hold counts itself, so a reader under the shared lock
    // that finds the count unchanged knows the inner store is exactly as it
    // left it: no element entered or left, and no tree node moved or died.
    class exclusive_t {
      public:
        explicit exclusive_t(locked_store& store) noexcept : store_(store) {
            (void)store_.hold_exclusively_(acquisition_t::blocking_k);
        }
        ~exclusive_t() noexcept { store_.mutex_.unlock(); }
        exclusive_t(exclusive_t const&) = delete;
        exclusive_t& operator=(exclusive_t const&) = delete;

      private:
        locked_store& store_;
    };

    bool hold_exclusively_(acquisition_t how) noexcept {
        if (how == acquisition_t::trying_k) {
            if (!mutex_.try_lock())
                return false;
        } else {
            mutex_.lock();
        }
        ++exclusive_holds_;
        return true;
    }

    bool key_less_(identifier_t const& a, identifier_t const& b) const noexcept {
        return inner_store_.key_comp()(a, b);
    }

    // The lock word bounces between every reader's cache; the store's own
    // fields (table pointer, counts), which every read loads, must not
    // bounce with it.
    mutable Mutex mutex_;
    [[maybe_unused]] line_gap_t gap_;
    std::uint64_t exclusive_holds_ = 0;
    Store inner_store_;
};

} // namespace zephlon::tavrix
