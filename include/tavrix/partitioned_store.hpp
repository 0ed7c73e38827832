// One logical store split into sixteen versioned stores (partitions) chosen by
// a mix of the key's hash, each behind its own reader-writer lock and with its
// own write epoch, so that operations on keys of different partitions never
// wait for each other; and transactions that span the partitions as one.
//
// Invariants:
//   - partition i holds exactly the keys that route to i, and routing never
//     changes after construction;
//   - every release of an exclusive partition lock first adds one to that
//     partition's epoch, so an epoch only moves under its own lock and a
//     reader that finds it unchanged knows the partition is unchanged;
//   - over snapshot stores the sixteen partitions share this store's one
//     clock: one generation counter, one sequence of commit stamps, one lease
//     list, one low-water mark. A transaction reads all sixteen at one
//     snapshot and commits them under one stamp; a direct write (a batch, a
//     window erase) returns only once every stamp drawn before it released
//     its lock is published, so its caller reads what it wrote.
//
// Ordered cores are also walked in one key order across the partitions: a
// merge of sixteen fronts, each a copy of the next key its partition offers.
//
// Locks: point reads take the key's partition shared and point writes take it
// exclusively; `size`, a transaction's ordered walks and the set-algebra hold
// all sixteen shared, `clear`, the direct window erases and the
// smallest-entry pop all sixteen exclusively; a transaction's commit, and a
// direct batch over snapshot stores, hold every partition they touch at once
// (a caller that commits several stores as one keeps that commit hold across
// its calls, from the first validation to the last publication);
// everything else holds one partition lock at a time (an ordered cursor only
// during a step), and a transaction's `upsert` none. Several partition locks
// are always taken in ascending order and released from the last. The
// clock's mutex is taken inside partition locks or with none held, never
// around one, and nobody waits for publication while holding it. Waiting for
// publication under a partition lock is safe: every commit with a smaller
// stamp already holds all it needs and ends without waiting.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tavrix/shared.hpp"
#include "tavrix/snapshot_clock.hpp"
#include "tavrix/versioning.hpp"

namespace zephlon::tavrix {

// Lets tests drive the merged walk with parts of their own.
struct partitioned_walk_test_access;

// A T with a cache line of space before it: in an array, no two elements'
// fields share a line, so writers of different partitions never pass lines
// between them. Spacing rather than alignment keeps the store placeable in
// memory of the ordinary alignment (the interpreter's allocator).
template <typename T>
struct spaced_apart : private line_gap_t, public T {
    using T::T;
    spaced_apart() = default;
    spaced_apart(T&& inner) noexcept : T(std::move(inner)) {}
};

template <typename T, std::size_t N, std::size_t... I>
std::array<T, N> move_to_array(T* items, std::index_sequence<I...>) noexcept {
    return std::array<T, N>{{T(std::move(items[I]))...}};
}

// Builds N elements with `maker(i)` (answering `expected<T>`) for i = 0 to
// N-1; the first failure destroys what was built and is returned, and nothing
// is built after it.
template <std::size_t N, typename Maker>
auto generate_array_safely(Maker&& maker) noexcept {
    using made_t = std::remove_cvref_t<decltype(*maker(std::size_t{0}))>;
    using array_t = std::array<made_t, N>;
    union buffer_t {
        buffer_t() noexcept {}
        ~buffer_t() noexcept {}
        made_t items[N];
    } buffer;
    for (std::size_t i = 0; i != N; ++i) {
        auto made = maker(i);
        if (!made) {
            std::destroy_n(buffer.items, i);
            return expected<array_t>(made.status());
        }
        ::new (static_cast<void*>(buffer.items + i)) made_t(std::move(*made));
    }
    expected<array_t> result(move_to_array<made_t, N>(buffer.items, std::make_index_sequence<N>{}));
    std::destroy_n(buffer.items, N);
    return result;
}

// What a partition publishes of its held-back keys for the writers of other
// partitions; nothing where the partitions share no clock.
template <typename Store>
struct held_back_fronts_of {
    struct type {};
};

template <typename Store>
requires requires { typename Store::held_back_fronts_t; }
struct held_back_fronts_of<Store> {
    using type = typename Store::held_back_fronts_t;
};

template <typename Store, typename Hash, typename Mutex = spin_shared_mutex_t,
          std::size_t Partitions = 16>
class partitioned_store {
    static_assert(
        Partitions >= 2 && Partitions <= 64 && std::has_single_bit(Partitions),
        "routing takes the top bits of a 64-bit mix; one word marks the touched partitions");

  public:
    using inner_store_t = Store;
    using inner_transaction_t = typename Store::transaction_t;
    using value_t = typename Store::value_t;
    using identifier_t = typename Store::identifier_t;
    using comparator_t = typename Store::comparator_t;
    using hash_t = Hash;
    using mutex_t = Mutex;
    using shared_lock_t = shared_lock<Mutex>;
    using generation_t = ::zephlon::tavrix::generation_t;
    using clock_t = typename shared_clock_of<Store>::type;
    using lease_t = typename clock_t::snapshot_lease_t;
    using held_back_fronts_t = typename held_back_fronts_of<Store>::type;
    using epoch_t = std::uint64_t;

    static constexpr std::size_t partitions_k = Partitions;

    static constexpr bool inner_shares_clock_k = requires(Store & s, snapshot_clock_t& c) {
        s.attach_clock(c);
    };
    static constexpr bool inner_is_ordered_k = requires(Store & s) { s.pop_smallest(); };
    static constexpr bool inner_names_its_smallest_k = requires(Store const& s) {
        s.smallest(no_op<>());
    };
    static constexpr bool inner_is_ranked_k = requires { requires Store::ranked_core_k; };
    static constexpr bool inner_transaction_is_ordered_k =
        requires(inner_transaction_t const& t, identifier_t const& k) {
        t.range(k, k, no_op<>());
    };
    static constexpr bool inner_transaction_lower_bounds_k =
        requires(inner_transaction_t const& t, identifier_t const& k) {
        t.lower_bound(k, no_op<>(), no_op<>());
    };
    static constexpr bool inner_transaction_names_its_smallest_k =
        requires(inner_transaction_t const& t) {
        t.smallest(no_op<>(), no_op<>());
    };
    static constexpr bool inner_transaction_splits_commit_k = requires(inner_transaction_t & t) {
        t.validate_for_commit();
    };
    static constexpr bool inner_records_reads_k = requires { requires Store::records_reads_k; };
    static constexpr bool inner_awaits_publication_k = requires {
        requires Store::awaits_publication_k;
    };

    static_assert(inner_shares_clock_k || inner_transaction_splits_commit_k,
                  "a commit over several partitions validates them all before publishing any");

    // A monotonic reader holds no stamp: it can see a commit in one partition
    // before another, which is read committed. One snapshot and one commit
    // stamp across partitions keep a snapshot engine's level.
    static constexpr isolation_t isolation_k = [] {
        if constexpr (inner_shares_clock_k)
            return Store::isolation_k;
        else
            return isolation_t::read_committed_k;
    }();

    enum class refusal_policy_t : std::uint8_t {
        stop_at_first_k = 0,
        attempt_every_k = 1,
    };

    static constexpr refusal_policy_t clear_policy_k = refusal_policy_t::stop_at_first_k;
    static constexpr refusal_policy_t erase_range_policy_k = refusal_policy_t::attempt_every_k;
    static constexpr refusal_policy_t erase_from_policy_k = refusal_policy_t::attempt_every_k;
    static constexpr refusal_policy_t erase_up_to_policy_k = refusal_policy_t::attempt_every_k;

    // Written by the holder of the partition's exclusive lock as it releases
    // it: the epoch, and over snapshot stores a bound on the stamps of every
    // version the partition then holds (the greatest stamp drawn by then).
    struct epoch_cell_t {
        epoch_t value = 0;
        generation_t stamped_below = 0;
        // Read and written only under the exclusive lock: the partition's
        // count of changes to what it holds back when it last published
        // that (`held_back_cells_`), which every write compares, here on
        // the line the write's release writes anyway.
        std::uint64_t held_back_changes = 0;
    };

    // Over snapshot stores, written by the holder of the partition's
    // exclusive lock: when the partition's pruning of held-back keys would
    // do something (`lend_prunings_`), each field stored on its own: a bit
    // for each list that holds a listing, and `any_mark_bit_k` for what any
    // mark lets go (`fronts_held`), then the lists' fronts, so that a look
    // reads the lists that hold one, next to the bits, and never
    // `fronts.any_mark`. Some lines of them, kept apart from the epoch
    // cells, which every read checks, and past the rest of the store, so
    // that they move none of the lines a write without held-back keys
    // reaches.
    struct held_back_cell_t {
        std::uint32_t fronts_held = 0;
        held_back_fronts_t fronts{};
    };

    // What is due where, for the writers of every partition, as the
    // lending chooses (`lend_prunings_slowly_`), kept by the partitions
    // themselves: each, as it publishes its held-back keys anew, puts its
    // own part right. That part tells whether something was due there then
    // (`due`), whether values set aside or keys waiting for a listing wait
    // (`any_mark`), how old its oldest due listing was (`ages`), and for
    // what the rest waits: the least mark (`soonest_mark`) and the least
    // writes counted (`soonest_writes`) that any of it waits for. A
    // partition whose rest may have come due since, the mark and the writes
    // having reached both, is looked at for itself; no other is, so that
    // while readers come and go a write's lending reads the board alone,
    // whatever the partitions hold back. Any writer may change it, one at a
    // time (`sequence` odd meanwhile); one that finds it being changed looks
    // at every partition for itself, and a partition that cannot put its
    // part right counts a publication (`fronts_moved`), after which only a
    // look over every partition puts the board right again. A look's result
    // is not kept when the board changed since the look began: it looked
    // without what changed it.
    struct lend_board_t {
        std::uint64_t sequence = 0;
        // The count of publications the board is right for; none at first.
        std::uint64_t fronts_moved = std::numeric_limits<std::uint64_t>::max();
        std::uint32_t due = 0;
        std::uint32_t any_mark = 0;
        // The least of each over every partition: while the mark or the
        // writes counted stay below it, no partition is looked at.
        generation_t soonest_mark_anywhere = 0;
        generation_t soonest_writes_anywhere = 0;
        std::array<generation_t, partitions_k> ages{};
        std::array<generation_t, partitions_k> soonest_mark{};
        std::array<generation_t, partitions_k> soonest_writes{};

        // A partition's part of it; `age` counts only where `is_due`.
        // Built whole where it is made: an array of them for the partitions
        // that a lender reckons is left as it is elsewhere.
        struct part_t {
            bool is_due;
            bool marked;
            generation_t age;
            generation_t soonest_mark;
            generation_t soonest_writes;
        };

        // What a lender takes from it, for the partitions named in
        // `parts`: those with something due, those among them whose values
        // set aside wait, how old each due one's oldest due listing is
        // (only where `due` has the bit), and those to look at for
        // themselves.
        struct view_t {
            std::uint32_t due;
            std::uint32_t any_mark;
            std::uint32_t maybe_due;
            std::array<generation_t, partitions_k> ages;
            // The board's sequence when read.
            std::uint64_t read_at;
        };

        // Whether it is right, and then what it shows at the mark and the
        // writes counted.
        bool read(std::uint64_t const& moved, std::uint32_t parts, generation_t mark,
                  generation_t writes, view_t& view) const noexcept {
            std::uint64_t const before = load_(sequence);
            if (before % 2 != 0 || load_(fronts_moved) != load_(moved))
                return false;
            view.due = load_(due) & parts;
            view.any_mark = load_(any_mark) & parts;
            view.maybe_due = 0;
            if (load_(soonest_mark_anywhere) <= mark && load_(soonest_writes_anywhere) <= writes) {
                for (std::uint32_t rest = parts; rest != 0; rest &= rest - 1) {
                    auto const i = static_cast<std::size_t>(std::countr_zero(rest));
                    if (load_(soonest_mark[i]) <= mark && load_(soonest_writes[i]) <= writes)
                        view.maybe_due |= std::uint32_t{1} << i;
                }
            }
            for (std::uint32_t rest = view.due & ~view.maybe_due; rest != 0; rest &= rest - 1) {
                auto const i = static_cast<std::size_t>(std::countr_zero(rest));
                view.ages[i] = load_(ages[i]);
            }
            view.read_at = before;
            return load_(sequence) == before;
        }

        // The parts of the partitions a lender looked at for themselves
        // (`view.maybe_due`), unless the board changed since it read it.
        template <typename Parts>
        void refresh(view_t const& view, Parts const& of) noexcept {
            if (!begin_(view.read_at))
                return;
            for (std::uint32_t rest = view.maybe_due; rest != 0; rest &= rest - 1) {
                auto const i = static_cast<std::size_t>(std::countr_zero(rest));
                put_(i, of[i]);
            }
            reckon_anywhere_();
            store_(sequence, view.read_at + 2);
        }

        // Read before a look, for the board built after it.
        std::uint64_t looked_at() const noexcept { return load_(sequence); }

        // Every partition's part, after a look at every partition that
        // holds something back (`parts`); those that hold nothing have
        // nothing due, and wait for nothing.
        template <typename Parts>
        void build(std::uint64_t looked, std::uint64_t moved, std::uint32_t parts,
                   Parts const& of) noexcept {
            if (!begin_(looked))
                return;
            for (std::size_t i = 0; i != partitions_k; ++i)
                put_(i, (parts >> i & 1) != 0 ? of[i] : part_t{false, false, 0, never_k, never_k});
            reckon_anywhere_();
            store_(fronts_moved, moved);
            store_(sequence, looked + 2);
        }

        // A partition's own part, as it now publishes it; answers false
        // when another writer changes the board meanwhile, and the
        // partition must then count a publication.
        bool put(std::size_t partition, part_t const& part) noexcept {
            std::uint64_t const at = load_(sequence);
            if (!begin_(at))
                return false;
            put_(partition, part);
            store_(sequence, at + 2);
            return true;
        }

      private:
        static constexpr generation_t never_k = std::numeric_limits<generation_t>::max();

        void put_(std::size_t partition, part_t const& part) noexcept {
            std::uint32_t const bit = std::uint32_t{1} << partition;
            store_(due, part.is_due ? load_(due) | bit : load_(due) & ~bit);
            store_(any_mark, part.marked ? load_(any_mark) | bit : load_(any_mark) & ~bit);
            store_(ages[partition], part.age);
            store_(soonest_mark[partition], part.soonest_mark);
            store_(soonest_writes[partition], part.soonest_writes);
            if (part.soonest_mark < load_(soonest_mark_anywhere))
                store_(soonest_mark_anywhere, part.soonest_mark);
            if (part.soonest_writes < load_(soonest_writes_anywhere))
                store_(soonest_writes_anywhere, part.soonest_writes);
        }

        // Whereas a partition's part only lowers them, anew from every one.
        void reckon_anywhere_() noexcept {
            generation_t mark = never_k, writes = never_k;
            for (std::size_t i = 0; i != partitions_k; ++i) {
                mark = load_(soonest_mark[i]) < mark ? load_(soonest_mark[i]) : mark;
                writes = load_(soonest_writes[i]) < writes ? load_(soonest_writes[i]) : writes;
            }
            store_(soonest_mark_anywhere, mark);
            store_(soonest_writes_anywhere, writes);
        }
        bool begin_(std::uint64_t at) noexcept {
            return at % 2 == 0 && std::atomic_ref<std::uint64_t>(sequence).compare_exchange_strong(
                                      at, at + 1, std::memory_order_acquire);
        }
        template <typename T>
        static T load_(T const& field) noexcept {
            return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
        }
        template <typename T>
        static void store_(T& field, T value) noexcept {
            std::atomic_ref<T>(field).store(value, std::memory_order_release);
        }
    };

    static constexpr std::uint32_t any_mark_bit_k = std::uint32_t{1} << 31;

    using mutexes_t = std::array<spaced_apart<Mutex>, partitions_k>;
    using epochs_t = std::array<spaced_apart<epoch_cell_t>, partitions_k>;
    // Nothing where the partitions share no clock.
    using held_back_cells_t =
        std::conditional_t<inner_shares_clock_k,
                           std::array<spaced_apart<held_back_cell_t>, partitions_k>, std::tuple<>>;
    using partitions_t = std::array<spaced_apart<Store>, partitions_k>;
    using partition_transactions_t = std::array<inner_transaction_t, partitions_k>;

    enum class marked_presence_t : std::uint8_t {
        none_marked_k = 0,
        one_marked_k = 1,
    };

    struct marked_partition_t {
        marked_presence_t presence = marked_presence_t::none_marked_k;
        std::size_t index = 0;
    };

    // One ordered partition's place in a walk that merges all of them: its
    // front is a copy of the next key it has to offer, never a position in
    // it, so nothing a walk holds can dangle when the partition changes.
    enum class front_state_t : std::uint8_t {
        exhausted_k = 0,
        holds_a_key_k = 1,
    };

    enum class merge_control_t : std::uint8_t {
        resume_k = 0,
        halt_k = 1,
    };

    using fronts_t = std::array<identifier_t, partitions_k>;
    using front_states_t = std::array<front_state_t, partitions_k>;

    // Ordered partitioned transactions walk windows, and their whole view,
    // in one key order across the partitions.
    static constexpr bool walks_transactions_in_order_k = inner_transaction_is_ordered_k &&
                                                          inner_transaction_lower_bounds_k &&
                                                          inner_transaction_names_its_smallest_k;

    // The partitions a transaction must visit at stage and commit: one bit
    // each, marked with a plain OR by the transaction's one caller.
    struct touched_partitions_t {
        static constexpr std::size_t bits_per_word_k = 64;
        static constexpr std::size_t words_k =
            (partitions_k + bits_per_word_k - 1) / bits_per_word_k;

        std::array<std::uint64_t, words_k> words{};

        void mark(std::size_t partition_index) noexcept {
            words[partition_index / bits_per_word_k] |= std::uint64_t{1}
                                                        << (partition_index % bits_per_word_k);
        }
        void clear() noexcept { words = {}; }
        bool empty() const noexcept { return !first_marked_present_(); }

        marked_partition_t first_marked() const noexcept { return scan_from_(0); }
        marked_partition_t next_marked(std::size_t partition_index) const noexcept {
            return scan_from_(partition_index + 1);
        }

        // Ascending partition order.
        template <typename Visit>
        void for_each_marked(Visit&& visit) const noexcept {
            for (marked_partition_t m = first_marked();
                 m.presence == marked_presence_t::one_marked_k; m = next_marked(m.index))
                visit(m.index);
        }

      private:
        bool first_marked_present_() const noexcept {
            return first_marked().presence == marked_presence_t::one_marked_k;
        }

        marked_partition_t scan_from_(std::size_t partition_index) const noexcept {
            for (std::size_t word = partition_index / bits_per_word_k; word < words_k; ++word) {
                std::uint64_t bits = words[word];
                if (word == partition_index / bits_per_word_k)
                    bits &= ~std::uint64_t{0} << (partition_index % bits_per_word_k);
                if (bits)
                    return {marked_presence_t::one_marked_k,
                            word * bits_per_word_k +
                                static_cast<std::size_t>(std::countr_zero(bits))};
            }
            return {};
        }
    };

    // The guard of every write to one partition: the epoch moves on release
    // whatever the write did, and before the unlock.
    class writing_part_lock_t {
      public:
        writing_part_lock_t(partitioned_store& store, std::size_t partition_index) noexcept
            : store_(store), partition_index_(partition_index) {
            store_.mutexes_[partition_index_].lock();
        }
        ~writing_part_lock_t() noexcept {
            store_.note_written_(partition_index_);
            store_.mutexes_[partition_index_].unlock();
        }
        writing_part_lock_t(writing_part_lock_t const&) = delete;
        writing_part_lock_t& operator=(writing_part_lock_t const&) = delete;

      private:
        partitioned_store& store_;
        std::size_t partition_index_;
    };

    // The guard of a direct batch: every partition it touches, taken in
    // ascending order and held together.
    class touched_parts_lock_t {
      public:
        touched_parts_lock_t(partitioned_store& store, touched_partitions_t const& touched) noexcept
            : store_(store), touched_(touched) {
            (void)store_.hold_parts_(touched_, acquisition_t::blocking_k);
        }
        ~touched_parts_lock_t() noexcept { store_.release_parts_(touched_); }
        touched_parts_lock_t(touched_parts_lock_t const&) = delete;
        touched_parts_lock_t& operator=(touched_parts_lock_t const&) = delete;

      private:
        partitioned_store& store_;
        touched_partitions_t const& touched_;
    };

    // All partitions at once, ascending, released from the last; it moves no
    // epoch by itself.
    template <template <typename> class Lock>
    class every_part_lock {
      public:
        static constexpr bool exclusive_k = std::is_same_v<Lock<Mutex>, unique_lock<Mutex>>;

        explicit every_part_lock(mutexes_t& mutexes) noexcept : mutexes_(mutexes) {
            for (Mutex& mutex : mutexes_) {
                if constexpr (exclusive_k)
                    mutex.lock();
                else
                    mutex.lock_shared();
            }
        }
        ~every_part_lock() noexcept {
            for (std::size_t i = partitions_k; i-- != 0;) {
                if constexpr (exclusive_k)
                    mutexes_[i].unlock();
                else
                    mutexes_[i].unlock_shared();
            }
        }
        every_part_lock(every_part_lock const&) = delete;
        every_part_lock& operator=(every_part_lock const&) = delete;

      private:
        mutexes_t& mutexes_;
    };

    class transaction_t;
    class ordered_cursor_t;

    static expected<partitioned_store> make(comparator_t comparator = comparator_t(),
                                            hash_t hasher = hash_t()) noexcept {
        expected<partitions_t> parts = new_parts(comparator);
        if (!parts)
            return parts.status();
        return expected<partitioned_store>(
            partitioned_store(std::move(*parts), hasher, comparator));
    }

    // Fresh locks and epochs; the partitions keep their elements and are
    // attached to this store's clock, which takes over the source's counters.
    // Nothing may use the source meanwhile.
    partitioned_store(partitioned_store&& other) noexcept
        : hasher_(other.hasher_), comparator_(other.comparator_),
          partitions_(std::move(other.partitions_)) {
        adopt_clock_of_(other);
    }

    partitioned_store(partitioned_store const&) = delete;
    partitioned_store& operator=(partitioned_store const&) = delete;
    partitioned_store& operator=(partitioned_store&&) = delete;
    ~partitioned_store() noexcept = default;

    /* ---- reads ---------------------------------------------------------- */

    // All sixteen held together: a commit is wholly before or after the sum.
    std::size_t size() const noexcept {
        every_part_lock<shared_lock> guard(mutexes_);
        std::size_t total = 0;
        for (Store const& part : partitions_)
            total += part.size();
        return total;
    }

    expected<bool> contains(identifier_t const& key) const noexcept {
        std::size_t const p = bucket_(key);
        shared_lock<Mutex> guard(mutexes_[p]);
        return partitions_[p].contains(key);
    }

    template <typename Found = no_op<>, typename Missing = no_op<>>
    status_t find(identifier_t const& key, Found&& found = Found(),
                  Missing&& missing = Missing()) const noexcept {
        std::size_t const p = bucket_(key);
        shared_lock<Mutex> guard(mutexes_[p]);
        return partitions_[p].find(key, found, missing);
    }

    // Partition after partition, each read on its own: no snapshot across them.
    template <typename Visit>
    status_t for_each(Visit&& visit) const noexcept {
        for (std::size_t i = 0; i != partitions_k; ++i) {
            shared_lock<Mutex> guard(mutexes_[i]);
            partitions_[i].for_each(visit);
        }
        return status_t::success_k;
    }

    // The whole store held shared, for walks that must hold two stores at
    // once and take their locks in one global order (set algebra). While it
    // lasts, the `_held` reads below take no lock of their own.
    class shared_hold_t {
      public:
        explicit shared_hold_t(partitioned_store const& store) noexcept : guard_(store.mutexes_) {}

      private:
        every_part_lock<shared_lock> guard_;
    };

    template <typename Visit>
    status_t for_each_held(Visit&& visit) const noexcept {
        for (Store const& part : partitions_)
            part.for_each(visit);
        return status_t::success_k;
    }

    expected<bool> contains_held(identifier_t const& key) const noexcept {
        return partitions_[bucket_(key)].contains(key);
    }

    /* ---- direct writes -------------------------------------------------- */

    status_t upsert(value_t&& value) noexcept {
        std::size_t const p = bucket_(value);
        status_t status = status_t::success_k;
        generation_t stamped = 0;
        std::uint64_t released = 0;
        {
            writing_part_lock_t guard = writing_(p);
            released = released_in_(p);
            if constexpr (inner_shares_clock_k)
                status = partitions_[p].upsert_stamped_(std::move(value), stamped);
            else
                status = partitions_[p].upsert(std::move(value));
            released = released_in_(p) - released;
        }
        lend_prunings_(p, released);
        await_stamped_(stamped);
        return status;
    }

    // Every element is published, or none is. Over snapshot stores the batch
    // is published as a window erase is, under one stamp with the partitions
    // it touches held, so it never conflicts with anything; over monotonic
    // stores it is one transaction of its own, which only watches refuse.
    template <typename Iterator>
    status_t upsert(Iterator first, Iterator last) noexcept {
        if constexpr (inner_shares_clock_k)
            return upsert_under_one_stamp_(first, last);
        else
            return upsert_as_transaction_(first, last);
    }

    template <typename Found = no_op<>, typename Missing = no_op<>>
    status_t erase(identifier_t const& key, Found&& found = Found(),
                   Missing&& missing = Missing()) noexcept {
        std::size_t const p = bucket_(key);
        status_t status = status_t::success_k;
        generation_t stamped = 0;
        std::uint64_t released = 0;
        {
            writing_part_lock_t guard = writing_(p);
            released = released_in_(p);
            status = erase_newest_(partitions_[p], key, found, missing);
            stamped = stamped_so_far_();
            released = released_in_(p) - released;
        }
        lend_prunings_(p, released);
        await_stamped_(stamped);
        return status;
    }

    template <typename Inserted = no_op<>, typename Existing = no_op<>>
    status_t insert_if_missing(value_t&& value, Inserted&& inserted = Inserted(),
                               Existing&& existing = Existing()) noexcept {
        std::size_t const p = bucket_(value);
        status_t status = status_t::success_k;
        generation_t stamped = 0;
        std::uint64_t released = 0;
        {
            writing_part_lock_t guard = writing_(p);
            released = released_in_(p);
            status = insert_unless_newest_(partitions_[p], std::move(value), inserted, existing);
            stamped = stamped_so_far_();
            released = released_in_(p) - released;
        }
        lend_prunings_(p, released);
        await_stamped_(stamped);
        return status;
    }

    // All or nothing: every partition's refusal is checked, with all sixteen
    // held, before any is emptied.
    status_t clear() noexcept {
        return with_every_part_written_([&]() noexcept {
            if (holds_something_of_a_transaction_())
                return status_t::operation_not_permitted_k;
            return for_all_indices_<clear_policy_k>(
                [](Store& part) noexcept { return part.clear(); });
        });
    }

    template <typename Callback = no_op<>>
    requires inner_is_ordered_k status_t erase_range(identifier_t const& lower,
                                                     identifier_t const& upper,
                                                     Callback&& callback = Callback())
    noexcept {
        return erase_window_<erase_range_policy_k>(
            [&](auto& part, auto& visit) noexcept { return part.erase_range(lower, upper, visit); },
            callback);
    }

    template <typename Callback = no_op<>>
    requires inner_is_ordered_k status_t erase_from(identifier_t const& lower,
                                                    Callback&& callback = Callback())
    noexcept {
        return erase_window_<erase_from_policy_k>(
            [&](auto& part, auto& visit) noexcept { return part.erase_from(lower, visit); },
            callback);
    }

    template <typename Callback = no_op<>>
    requires inner_is_ordered_k status_t erase_up_to(identifier_t const& upper,
                                                     Callback&& callback = Callback())
    noexcept {
        return erase_window_<erase_up_to_policy_k>(
            [&](auto& part, auto& visit) noexcept { return part.erase_up_to(upper, visit); },
            callback);
    }

    // The store's smallest readable entry may sit in any partition: all
    // sixteen are held exclusively while one merged step finds it and its
    // partition removes it. No epoch moves: a cursor re-checks every key
    // under its partition's lock before handing it out, so one whose cached
    // front was popped moves past it without being told.
    template <typename Found = no_op<>, typename Missing = no_op<>>
    requires inner_is_ordered_k status_t pop_smallest(Found&& callback_found = Found(),
                                                      Missing&& callback_missing = Missing())
    noexcept {
        status_t popped = status_t::success_k;
        generation_t stamped = 0;
        std::uint64_t released = 0;
        {
            every_part_lock<unique_lock> guard(mutexes_);
            // Over snapshot stores every partition must be read at one
            // stamp: a stamp published while the fronts are read (a commit
            // stamped behind one still in flight) could otherwise show the
            // chosen partition a smaller key, or hide its front, and the pop
            // would take a key that is not the smallest or answer "empty".
            // With every partition held, only commits that wrote nothing can
            // still be in flight, so once the stamps drawn so far are
            // published no partition's readable keys change until the end.
            if constexpr (inner_shares_clock_k)
                clock_.await_published(clock_.drawn_stamp());
            std::size_t chosen = partitions_k;
            status_t const walked =
                walk_merged_(comparator_, partitions_, seed_from_the_start_(),
                             [&](std::size_t partition_index, identifier_t const&) noexcept {
                                 chosen = partition_index;
                                 return merge_control_t::halt_k;
                             });
            if (failed(walked))
                return walked;
            if (chosen == partitions_k) {
                callback_missing();
                return status_t::key_not_found_k;
            }
            released = released_in_(chosen);
            popped = partitions_[chosen].pop_smallest(callback_found, callback_missing);
            released = released_in_(chosen) - released;
            if constexpr (inner_shares_clock_k)
                note_held_back_(chosen);
            stamped = stamped_so_far_();
        }
        lend_prunings_(partitions_k, released);
        await_stamped_(stamped);
        return popped;
    }

    /* ---- transactions ---------------------------------------------------- */

    // Every partition's lock is taken once, in turn, so all sixteen epochs
    // move.
    expected<transaction_t> transaction() noexcept {
        return open_transaction_([this](std::size_t i, auto&& open) noexcept {
            writing_part_lock_t guard = writing_(i);
            return open();
        });
    }

    /* ---- opening at one cut with other stores ----------------------------- */

    // For a caller that opens (or resets) transactions on several stores as
    // one cut: it takes every store's whole hold, opens each transaction
    // under it and releases them all, so that no commit over several stores
    // is seen in one of them and not in another. The hold is all sixteen
    // partitions, exclusively and ascending (a try takes all or none), and
    // over snapshot stores it ends only once every stamp drawn so far is
    // published: with every partition held, only commits that wrote nothing
    // can still be in flight, and one of those must not keep a commit over
    // several stores, already ended here, out of the snapshot. The release
    // moves every epoch, as opening one partition at a time does.
    bool take_whole_hold(acquisition_t how) noexcept {
        if (!hold_parts_(every_partition_(), how))
            return false;
        if constexpr (inner_shares_clock_k)
            clock_.await_published(clock_.drawn_stamp());
        return true;
    }

    void release_whole_hold() noexcept { release_parts_(every_partition_()); }

    // Under the caller's whole hold.
    expected<transaction_t> transaction_held() noexcept {
        return open_transaction_([](std::size_t, auto&& open) noexcept { return open(); });
    }

    /* ---- resumable ordered cursors ----------------------------------------- */

    // Every partition is read once, each under its own lock, before the
    // first step. A bound is applied at each step, never while seeding.
    ordered_cursor_t cursor() const noexcept requires inner_is_ordered_k
        && inner_names_its_smallest_k {
        return ordered_cursor_t(*this);
    }

    ordered_cursor_t cursor_from(identifier_t from) const noexcept requires inner_is_ordered_k {
        return ordered_cursor_t(*this, std::move(from));
    }

    ordered_cursor_t cursor_up_to(identifier_t upper) const noexcept requires inner_is_ordered_k
        && inner_names_its_smallest_k {
        ordered_cursor_t walk(*this);
        walk.stop_before_(std::move(upper));
        return walk;
    }

    ordered_cursor_t cursor_range(identifier_t from,
                                  identifier_t upper) const noexcept requires inner_is_ordered_k {
        ordered_cursor_t walk(*this, std::move(from));
        walk.stop_before_(std::move(upper));
        return walk;
    }

    /* ---- diagnostics ------------------------------------------------------ */

    // For tests and diagnostics. `partition` and `mutex_of` give no lock:
    // callers take it themselves or know that no other thread runs.
    std::size_t partition_of(identifier_t const& key) const noexcept { return bucket_(key); }
    epoch_t epoch(std::size_t partition_index) const noexcept {
        return epoch_seen_(epochs_[partition_index].value);
    }
    Store const& partition(std::size_t partition_index) const noexcept {
        return partitions_[partition_index];
    }
    Mutex& mutex_of(std::size_t partition_index) const noexcept {
        return mutexes_[partition_index];
    }
    clock_t& clock() noexcept { return clock_; }
    // What the partition last told other partitions' writers it holds back:
    // once its lock is free, what `partition(i).held_back_fronts()` answers.
    held_back_fronts_t published_held_back(std::size_t partition_index) const noexcept {
        return published_fronts_(held_back_cells_[partition_index]);
    }
    // Whether a write's lending would now do nothing, without a look over
    // the partitions: only while nothing is due in any of them.
    bool lending_gated() const noexcept {
        lending_view_t view;
        return lending_board(view) && view.due == 0;
    }
    // What a write's lending would choose by without a look over every
    // partition, if it may: the partitions with something due, those whose
    // values set aside wait, and how old each due one's oldest due listing
    // is.
    using lending_view_t = typename lend_board_t::view_t;
    // How many times a write's lending looked at every partition, the board
    // not being right.
    std::uint64_t lending_looks() const noexcept { return atomic_load(looks_); }
    bool lending_board(lending_view_t& view) const noexcept {
        constexpr auto every_k = static_cast<std::uint32_t>((std::uint64_t{1} << partitions_k) - 1);
        std::array<board_part_t, partitions_k> reckoned;
        return read_board_(every_k, clock_.low_water_mark(), clock_.writes_bound(), view, reckoned);
    }

    /* ---- the transaction handle ------------------------------------------- */

    class transaction_t {
      public:
        transaction_t(transaction_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)),
              partitions_(std::move(other.partitions_)),
              touched_(std::exchange(other.touched_, touched_partitions_t{})),
              lease_(std::move(other.lease_)),
              unsettled_stamp_(std::exchange(other.unsettled_stamp_, 0)),
              staged_(std::exchange(other.staged_, false)),
              writes_lost_(std::exchange(other.writes_lost_, false)) {}

        // What this handle held is withdrawn first, then its lease retired.
        // Inner transactions need not be assignable: they are rebuilt in place.
        transaction_t& operator=(transaction_t&& other) noexcept {
            if (this == &other)
                return *this;
            withdraw_staged_();
            lease_ = std::move(other.lease_);
            for (std::size_t i = 0; i != partitions_k; ++i) {
                std::destroy_at(&partitions_[i]);
                ::new (static_cast<void*>(&partitions_[i]))
                    inner_transaction_t(std::move(other.partitions_[i]));
            }
            store_ = std::exchange(other.store_, nullptr);
            touched_ = std::exchange(other.touched_, touched_partitions_t{});
            unsettled_stamp_ = std::exchange(other.unsettled_stamp_, 0);
            staged_ = std::exchange(other.staged_, false);
            writes_lost_ = std::exchange(other.writes_lost_, false);
            return *this;
        }

        transaction_t(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t const&) = delete;

        // Staged versions are withdrawn, each partition under its writing
        // lock, while the lease still holds the snapshot; the members (the
        // lease, then the inner transactions) go afterwards.
        ~transaction_t() noexcept { withdraw_staged_(); }

        /* -- reads: settle first; the serializable levels mark what they read -- */

        template <typename Found = no_op<>, typename Missing = no_op<>>
        status_t find(identifier_t const& key, Found&& found = Found(),
                      Missing&& missing = Missing()) const noexcept {
            settle_snapshot_();
            std::size_t const p = store_->bucket_(key);
            if constexpr (inner_records_reads_k)
                touched_.mark(p);
            shared_lock<Mutex> guard(store_->mutexes_[p]);
            return partitions_[p].find(key, found, missing);
        }

        expected<bool> contains(identifier_t const& key) const noexcept {
            settle_snapshot_();
            std::size_t const p = store_->bucket_(key);
            if constexpr (inner_records_reads_k)
                touched_.mark(p);
            shared_lock<Mutex> guard(store_->mutexes_[p]);
            return partitions_[p].contains(key);
        }

        // Ordered cores: ascending key order across the partitions, all
        // sixteen held at once, so a caller that keeps only the first n gets
        // the n smallest keys. Hashed cores: partition after partition. Both
        // read at the transaction's one snapshot over snapshot stores; where
        // reads are recorded, the whole key space is read in every partition.
        template <typename Visit>
        status_t for_each(Visit&& visit) const noexcept {
            if constexpr (walks_transactions_in_order_k) {
                if constexpr (inner_records_reads_k)
                    for (inner_transaction_t const& part : partitions_)
                        (void)part.record_whole_keyspace_read_();
                return walk_window_(
                    [](inner_transaction_t const& part, auto& fill) noexcept {
                        return part.smallest(fill, no_op<>());
                    },
                    [](identifier_t const&) noexcept { return true; }, visit);
            } else {
                settle_snapshot_();
                for (std::size_t i = 0; i != partitions_k; ++i) {
                    if constexpr (inner_records_reads_k)
                        touched_.mark(i);
                    shared_lock<Mutex> guard(store_->mutexes_[i]);
                    partitions_[i].for_each(visit);
                }
                return status_t::success_k;
            }
        }

        /* -- windows in key order: [lower, upper), [lower, ...), [..., upper) -- */

        template <typename Callback>
        requires walks_transactions_in_order_k status_t range(identifier_t const& lower,
                                                              identifier_t const& upper,
                                                              Callback&& callback)
        const noexcept {
            return walk_window_(
                [&](inner_transaction_t const& part, auto& fill) noexcept {
                    return part.lower_bound(lower, fill, no_op<>());
                },
                below_(upper), callback);
        }

        template <typename Callback>
        requires walks_transactions_in_order_k status_t range_from(identifier_t const& lower,
                                                                   Callback&& callback)
        const noexcept {
            return walk_window_(
                [&](inner_transaction_t const& part, auto& fill) noexcept {
                    return part.lower_bound(lower, fill, no_op<>());
                },
                [](identifier_t const&) noexcept { return true; }, callback);
        }

        template <typename Callback>
        requires walks_transactions_in_order_k status_t range_up_to(identifier_t const& upper,
                                                                    Callback&& callback)
        const noexcept {
            return walk_window_([](inner_transaction_t const& part,
                                   auto& fill) noexcept { return part.smallest(fill, no_op<>()); },
                                below_(upper), callback);
        }

        /* -- writes: the mark stays even when the write fails -- */

        // Only the private write set changes: no lock.
        status_t upsert(value_t&& value) noexcept {
            if (staged_)
                return status_t::operation_not_permitted_k;
            settle_snapshot_();
            std::size_t const p = store_->bucket_(value);
            touched_.mark(p);
            return partitions_[p].upsert(std::move(value));
        }

        template <typename Found = no_op<>, typename Missing = no_op<>>
        status_t erase(identifier_t const& key, Found&& found = Found(),
                       Missing&& missing = Missing()) noexcept {
            if (staged_)
                return status_t::operation_not_permitted_k;
            settle_snapshot_();
            std::size_t const p = store_->bucket_(key);
            touched_.mark(p);
            shared_lock<Mutex> guard(store_->mutexes_[p]);
            return partitions_[p].erase(key, found, missing);
        }

        status_t watch(identifier_t const& key) noexcept {
            settle_snapshot_();
            std::size_t const p = store_->bucket_(key);
            touched_.mark(p);
            shared_lock<Mutex> guard(store_->mutexes_[p]);
            return partitions_[p].watch(key);
        }

        template <typename Callback = no_op<>>
        requires inner_is_ordered_k status_t erase_range(identifier_t const& lower,
                                                         identifier_t const& upper,
                                                         Callback&& callback = Callback())
        noexcept {
            return erase_window_([&](inner_transaction_t& part) noexcept {
                return part.erase_range(lower, upper, callback);
            });
        }

        template <typename Callback = no_op<>>
        requires inner_is_ordered_k status_t erase_from(identifier_t const& lower,
                                                        Callback&& callback = Callback())
        noexcept {
            return erase_window_([&](inner_transaction_t& part) noexcept {
                return part.erase_from(lower, callback);
            });
        }

        template <typename Callback = no_op<>>
        requires inner_is_ordered_k status_t erase_up_to(identifier_t const& upper,
                                                         Callback&& callback = Callback())
        noexcept {
            return erase_window_([&](inner_transaction_t& part) noexcept {
                return part.erase_up_to(upper, callback);
            });
        }

        /* -- completion -- */

        // One partition at a time; a refusal unwinds what this call staged,
        // so every touched partition is pending again with its writes. An
        // unwinding rollback can itself run out of memory, and the engines
        // then drop writes (or stay staged, which is withdrawn here): such a
        // transaction refuses to stage or commit again until it is reset,
        // rather than publish what is left of it.
        status_t stage() noexcept {
            if (writes_lost_)
                return status_t::consistency_k;
            if (staged_)
                return status_t::operation_not_permitted_k;
            settle_snapshot_();
            touched_partitions_t staged_now;
            status_t refusal = status_t::success_k;
            for (marked_partition_t m = touched_.first_marked();
                 m.presence == marked_presence_t::one_marked_k; m = touched_.next_marked(m.index)) {
                {
                    writing_part_lock_t guard = store_->writing_(m.index);
                    refusal = partitions_[m.index].stage();
                }
                if (failed(refusal))
                    break;
                staged_now.mark(m.index);
            }
            if (succeeded(refusal)) {
                staged_ = true;
                return status_t::success_k;
            }
            staged_now.for_each_marked([&](std::size_t j) noexcept {
                writing_part_lock_t guard = store_->writing_(j);
                if (succeeded(partitions_[j].rollback()))
                    return;
                writes_lost_ = true;
                if (partitions_[j].staging() == staging_t::staged_k)
                    (void)start_over_(partitions_[j]);
            });
            return refusal;
        }

        // Every touched partition is validated before any is published; a
        // refusal publishes nothing and leaves the transaction staged.
        status_t commit() noexcept {
            (void)take_commit_hold(acquisition_t::blocking_k);
            status_t const validated = validate_held();
            if (succeeded(validated))
                publish_held();
            release_commit_hold();
            if (succeeded(validated))
                finish_commit();
            return validated;
        }

        /* -- a commit whose hold the caller keeps -- */

        // `commit` in steps, for a caller that commits several stores as one:
        // it takes every store's hold, validates each transaction under it,
        // publishes them all only if all validated, releases the holds and
        // then finishes each. While the hold lasts the caller enters no other
        // operation of this transaction, so `touched_` stays as it was taken.
        // The hold is every touched partition, exclusively and ascending; a
        // try that finds one taken takes none. The snapshot is settled first,
        // with no partition of this store held.
        bool take_commit_hold(acquisition_t how) noexcept {
            settle_snapshot_();
            return store_->hold_parts_(touched_, how);
        }

        // Every held partition's epoch moves, whatever the commit did there.
        void release_commit_hold() noexcept { store_->release_parts_(touched_); }

        // A partition pending after a successful stage was marked by reads or
        // watches alone: staging it now installs nothing and validates it
        // with the others; if any refuses, those so staged go back to pending.
        status_t validate_held() noexcept {
            if (writes_lost_)
                return status_t::consistency_k;
            touched_partitions_t caught_up;
            status_t status = status_t::success_k;
            for (marked_partition_t m = touched_.first_marked();
                 m.presence == marked_presence_t::one_marked_k; m = touched_.next_marked(m.index)) {
                inner_transaction_t& part = partitions_[m.index];
                if (staged_ && part.staging() == staging_t::pending_k) {
                    status = part.stage();
                    if (failed(status))
                        break;
                    caught_up.mark(m.index);
                }
                status = part.validate_for_commit();
                if (failed(status))
                    break;
            }
            if (failed(status))
                caught_up.for_each_marked(
                    [&](std::size_t i) noexcept { (void)partitions_[i].rollback(); });
            return status;
        }

        // Cannot fail. Monotonic partitions publish under their own counters:
        // holding all their locks from the first validation to the last
        // publication is what makes them appear together to anyone who takes
        // a lock. Snapshot partitions share one stamp, drawn and ended here.
        void publish_held() noexcept {
            if constexpr (inner_shares_clock_k) {
                snapshot_clock_t& clock = store_->clock_;
                snapshot_clock_t::commit_in_flight_t in_flight;
                clock.begin_commit(in_flight);
                auto const stamp = static_cast<commit_stamp_t>(in_flight.stamp());
                touched_.for_each_marked(
                    [&](std::size_t i) noexcept { partitions_[i].publish_under(stamp); });
                clock.end_commit(in_flight);
                unsettled_stamp_ = in_flight.stamp();
            } else {
                touched_.for_each_marked(
                    [&](std::size_t i) noexcept { partitions_[i].publish_under(); });
            }
        }

        // After the release. Levels 2 and 3 leave the wait for publication to
        // the next operation's settling; the strict level waits here. Pruning
        // runs partition by partition, each under its writing lock again.
        void finish_commit() noexcept {
            if constexpr (inner_shares_clock_k) {
                snapshot_clock_t& clock = store_->clock_;
                if constexpr (inner_awaits_publication_k)
                    clock.await_published(unsettled_stamp_);
                clock.take_snapshot(lease_);
                std::size_t const keys = store_->count_writes_(partitions_, touched_);
                std::uint64_t released = 0;
                // A partition only read or watched wrote no key, so it gets no
                // budget of its own: else a short commit that validates a wide
                // read set would give back two values for each partition it
                // read. What the commit may give back is lent below.
                touched_.for_each_marked([&](std::size_t i) noexcept {
                    if (partitions_[i].written_count() == 0)
                        return;
                    writing_part_lock_t pruning = store_->writing_(i);
                    released -= store_->released_in_(i);
                    partitions_[i].prune_committed();
                    released += store_->released_in_(i);
                });
                store_->lend_prunings_(partitions_k, released, keys);
            }
            touched_.clear();
            staged_ = false;
        }

        // A partition marked after stage by reads or watches alone is pending
        // with nothing to undo: it is passed over.
        status_t rollback() noexcept {
            settle_snapshot_();
            status_t result = status_t::success_k;
            touched_.for_each_marked([&](std::size_t i) noexcept {
                if (staged_ && partitions_[i].staging() == staging_t::pending_k)
                    return;
                writing_part_lock_t guard = store_->writing_(i);
                status_t const status = partitions_[i].rollback();
                if (failed(status))
                    result = status;
            });
            staged_ = any_staged_();
            return result;
        }

        // All sixteen start over, each with a new generation; over snapshot
        // stores at one new snapshot.
        status_t reset() noexcept {
            settle_snapshot_();
            start_over_every_part_([this](auto&& step) noexcept { (void)for_parts_(step); });
            return status_t::success_k;
        }

        // `reset` under the caller's whole hold of the store
        // (`take_whole_hold`), which has waited for every stamp drawn, this
        // transaction's own included.
        status_t reset_held() noexcept {
            unsettled_stamp_ = 0;
            start_over_every_part_([this](auto&& step) noexcept {
                for (std::size_t i = 0; i != partitions_k; ++i)
                    (void)step(i, partitions_[i]);
            });
            return status_t::success_k;
        }

        /* -- diagnostics -- */

        staging_t staging() const noexcept {
            return staged_ ? staging_t::staged_k : staging_t::pending_k;
        }
        touched_partitions_t const& touched() const noexcept { return touched_; }
        inner_transaction_t const& inner(std::size_t partition_index) const noexcept {
            return partitions_[partition_index];
        }

      private:
        friend class partitioned_store;

        transaction_t(partitioned_store& store, partition_transactions_t&& partitions,
                      lease_t&& lease) noexcept
            : store_(&store), partitions_(std::move(partitions)), lease_(std::move(lease)) {}

        // After a commit over snapshot stores: wait until the commit's stamp
        // is published, then move all sixteen to one fresh snapshot, with no
        // partition lock held.
        void settle_snapshot_() const noexcept {
            if constexpr (inner_shares_clock_k) {
                if (unsettled_stamp_ == 0)
                    return;
                snapshot_clock_t& clock = store_->clock_;
                clock.await_published(unsettled_stamp_);
                generation_t const snapshot = clock.take_snapshot(lease_);
                unsettled_stamp_ = 0;
                for (inner_transaction_t& part : partitions_)
                    part.adopt_snapshot(snapshot);
            }
        }

        // `visit(step)` runs `step(i, part)` over the sixteen partitions.
        template <typename Visit>
        void start_over_every_part_(Visit&& visit) noexcept {
            if constexpr (inner_shares_clock_k) {
                generation_t const snapshot = store_->clock_.take_snapshot(lease_);
                visit([&](std::size_t, inner_transaction_t& part) noexcept {
                    return part.reset_at(snapshot);
                });
            } else {
                visit([](std::size_t, inner_transaction_t& part) noexcept {
                    return start_over_(part);
                });
            }
            touched_.clear();
            staged_ = false;
            writes_lost_ = false;
        }

        // Withdraws whatever the partition staged and drops its writes; over
        // snapshot stores it keeps the partition's snapshot.
        static status_t start_over_(inner_transaction_t& part) noexcept {
            if constexpr (inner_shares_clock_k) {
                return part.reset_at(part.snapshot());
            } else if constexpr (std::is_void_v<decltype(part.reset())>) {
                part.reset();
                return status_t::success_k;
            } else {
                return part.reset();
            }
        }

        bool any_staged_() const noexcept {
            for (inner_transaction_t const& part : partitions_)
                if (part.staging() == staging_t::staged_k)
                    return true;
            return false;
        }

        // Partitions 0 to 15, each under its writing lock; every one is
        // tried, and the last failure is the result.
        template <typename Step>
        status_t for_parts_(Step&& step) noexcept {
            status_t result = status_t::success_k;
            for (std::size_t i = 0; i != partitions_k; ++i) {
                writing_part_lock_t guard = store_->writing_(i);
                status_t const status = step(i, partitions_[i]);
                if (failed(status))
                    result = status;
            }
            return result;
        }

        auto below_(identifier_t const& upper) const noexcept {
            return [less = store_->comparator_, &upper](identifier_t const& key) noexcept {
                return less(key, upper);
            };
        }

        // All sixteen inner views merged in key order under every partition
        // held shared. The seed positions each partition's front; the step
        // halts at the first key outside the window and hands every other
        // to the callback through the inner `find`, so the callback sees the
        // element the transaction sees. Where reads are recorded every
        // partition is marked first: each one records the window it crossed,
        // also one the transaction never wrote, and stage and commit validate
        // marked partitions only, so a phantom inserted there is caught.
        // Seed and step failures come before the walk's own.
        template <typename Seed, typename Within, typename Callback>
        status_t walk_window_(Seed const& seed, Within const& within,
                              Callback& callback) const noexcept {
            settle_snapshot_();
            if constexpr (inner_records_reads_k)
                for (std::size_t i = 0; i != partitions_k; ++i)
                    touched_.mark(i);
            every_part_lock<shared_lock> guard(store_->mutexes_);
            status_t reached = status_t::success_k;
            status_t const walked = walk_merged_(
                store_->comparator_, partitions_,
                [&](std::size_t partition_index, auto&& fill) noexcept {
                    reached = first_failure(reached, seed(partitions_[partition_index], fill));
                },
                [&](std::size_t partition_index, identifier_t const& key) noexcept {
                    if (!within(key))
                        return merge_control_t::halt_k;
                    reached =
                        first_failure(reached, partitions_[partition_index].find(key, callback));
                    return merge_control_t::resume_k;
                });
            return first_failure(reached, walked);
        }

        // Every partition is marked: each inner transaction gathers (and at
        // the serializable levels records) its part of the window.
        template <typename Erase>
        status_t erase_window_(Erase&& erase) noexcept {
            if (staged_)
                return status_t::operation_not_permitted_k;
            settle_snapshot_();
            return for_parts_([&](std::size_t i, inner_transaction_t& part) noexcept {
                touched_.mark(i);
                return erase(part);
            });
        }

        // Moving the inner transaction into a scope that holds the partition's
        // writing lock withdraws its staged versions there.
        void withdraw_staged_() noexcept {
            if (!store_)
                return;
            for (std::size_t i = 0; i != partitions_k; ++i) {
                if (partitions_[i].staging() != staging_t::staged_k)
                    continue;
                writing_part_lock_t guard = store_->writing_(i);
                inner_transaction_t withdrawn(std::move(partitions_[i]));
            }
        }

        partitioned_store* store_;
        mutable partition_transactions_t partitions_;
        mutable touched_partitions_t touched_;
        mutable lease_t lease_;
        mutable generation_t unsettled_stamp_ = 0;
        bool staged_ = false;
        bool writes_lost_ = false;
    };

    /* ---- the resumable ordered cursor ------------------------------------ */

    // Walks the committed, published store in key order without holding any
    // lock between steps. It keeps one front per partition (a copy of the
    // next key it knows there, and the partition's write epoch it read it
    // at); a step re-reads only the partitions whose epoch moved, picks the
    // smallest front, and re-checks that key under its partition's shared
    // lock before handing it out. Every front is past `position_` (the last
    // key handed out), so keys come out strictly ascending, each at most
    // once. A key erased or popped after it was cached is not handed out: the
    // re-check finds the next readable key of that partition instead. A key
    // that becomes readable ahead of the position while no step runs is
    // handed out in its turn, since writing moved its partition's epoch.
    //
    // Over snapshot stores a write stamped behind an older commit still in
    // flight moves its partition's epoch when it unlocks but becomes
    // readable only when that commit ends, which moves no epoch. So a
    // partition read while it may hold a stamp still unpublished (its last
    // writer left a bound above the published stamp) remembers the published
    // stamp it was read at, and is read again by the first step that finds
    // publication past it. A partition whose writes were all published when
    // it was read leaves no such mark, and a step with no mark checks
    // nothing more.
    //
    // Copying a key can run out of memory, and a callback may refuse the
    // element it is offered (`offer`). Such a step hands out nothing,
    // leaves `position_` alone and answers the failure; the partition whose
    // front could not be copied is marked unread and read again from the
    // position by the next step, so a failure never ends the walk unseen
    // and never costs a key.
    //
    // Steps of one cursor are never run concurrently; the store must outlive
    // the cursor.
    class ordered_cursor_t {
      public:
        ordered_cursor_t() noexcept = default;
        ordered_cursor_t(ordered_cursor_t&&) noexcept = default;
        ordered_cursor_t& operator=(ordered_cursor_t&&) noexcept = default;
        ordered_cursor_t(ordered_cursor_t const&) = delete;
        ordered_cursor_t& operator=(ordered_cursor_t const&) = delete;

        // Final once a step found nothing: until then a partition whose
        // fronts all ran out is read again when its epoch moves, so a key
        // written ahead of the position after the last key was handed out
        // still comes out, as it does from a locked store's cursor.
        bool exhausted() const noexcept { return !store_ || past_the_bound_ || drained_; }

        // One step: hands the next element to `callback_found` under its
        // partition's shared lock, or finishes the walk and calls
        // `callback_missing`.
        template <typename Found = no_op<>, typename Missing = no_op<>>
        status_t next(Found&& callback_found = Found(),
                      Missing&& callback_missing = Missing()) noexcept {
            if (exhausted())
                return status_t::success_k;
            for (;;) {
                status_t const refreshed = refresh_stale_fronts_();
                if (failed(refreshed))
                    return refreshed;
                marked_partition_t const smallest =
                    smallest_front_(store_->comparator_, fronts_, states_);
                if (smallest.presence == marked_presence_t::none_marked_k) {
                    drained_ = true;
                    callback_missing();
                    return status_t::success_k;
                }
                // Every other front holds a greater key, so the walk ends here.
                if (limit_ == cursor_limit_t::up_to_the_bound_k &&
                    !store_->comparator_(fronts_[smallest.index], bound_)) {
                    past_the_bound_ = true;
                    callback_missing();
                    return status_t::success_k;
                }
                bool delivered = false;
                status_t const checked = deliver_(smallest.index, callback_found, delivered);
                if (delivered || failed(checked))
                    return checked;
            }
        }

      private:
        friend class partitioned_store;

        explicit ordered_cursor_t(partitioned_store const& store) noexcept : store_(&store) {
            seed_every_front_();
        }

        ordered_cursor_t(partitioned_store const& store, identifier_t from) noexcept
            : store_(&store), position_(std::move(from)), seed_(cursor_seed_t::the_given_bound_k) {
            seed_every_front_();
        }

        void stop_before_(identifier_t upper) noexcept {
            bound_ = std::move(upper);
            limit_ = cursor_limit_t::up_to_the_bound_k;
        }

        // The partitions are read one after another, so the fronts are no
        // consistent cut of the store; the recorded epochs let later steps
        // catch up.
        void seed_every_front_() noexcept {
            for (std::size_t i = 0; i != partitions_k; ++i)
                (void)seed_one_front_(i, epoch_seen_(store_->epochs_[i].value));
        }

        // The epoch is loaded before the lock: a write between the load and
        // the read only costs one more re-read, while an epoch loaded after
        // the read could hide a write made in between.
        status_t seed_one_front_(std::size_t partition_index, epoch_t written) noexcept {
            shared_lock<Mutex> guard(store_->mutexes_[partition_index]);
            seen_epochs_[partition_index] = written;
            return read_front_(partition_index);
        }

        status_t refresh_stale_fronts_() noexcept {
            std::uint64_t const overtaken = overtaken_by_publication_();
            status_t refreshed = status_t::success_k;
            for (std::size_t i = 0; i != partitions_k; ++i) {
                epoch_t const written = epoch_seen_(store_->epochs_[i].value);
                if (written == seen_epochs_[i] && !unread_at_(i) &&
                    (overtaken & unread_bit_(i)) == 0)
                    continue;
                refreshed = first_failure(refreshed, seed_one_front_(i, written));
            }
            return refreshed;
        }

        // The partitions read while a stamp was unpublished that has since
        // been published: their fronts may hide a key that is readable now.
        std::uint64_t overtaken_by_publication_() const noexcept {
            if constexpr (inner_shares_clock_k) {
                if (unpublished_ == 0)
                    return 0;
                generation_t const published = store_->clock_.published_stamp();
                std::uint64_t overtaken = 0;
                for (std::uint64_t left = unpublished_; left != 0; left &= left - 1) {
                    auto const i = static_cast<std::size_t>(std::countr_zero(left));
                    if (published > read_at_[i])
                        overtaken |= unread_bit_(i);
                }
                return overtaken;
            } else {
                return 0;
            }
        }

        // Taken under the partition's lock before its read: the engine reads
        // at this published stamp or a later one.
        generation_t published_before_read_() const noexcept {
            if constexpr (inner_shares_clock_k)
                return store_->clock_.published_stamp();
            else
                return 0;
        }

        // Still under the partition's lock after its read: the versions the
        // partition holds carry no stamp above the bound its last writer left,
        // so with that bound at or below `published` the read hid nothing
        // that publication can reveal.
        void note_publication_(std::size_t partition_index, generation_t published) noexcept {
            if constexpr (inner_shares_clock_k) {
                if (atomic_load(store_->epochs_[partition_index].stamped_below) > published) {
                    read_at_[partition_index] = published;
                    unpublished_ |= unread_bit_(partition_index);
                } else {
                    unpublished_ &= ~unread_bit_(partition_index);
                }
            } else {
                (void)partition_index;
                (void)published;
            }
        }

        // Under the partition's shared lock: the front becomes the first key
        // that `seed_` names from `position_`.
        status_t read_front_(std::size_t partition_index) noexcept {
            states_[partition_index] = front_state_t::exhausted_k;
            unread_ &= ~unread_bit_(partition_index);
            generation_t const published = published_before_read_();
            status_t copied = status_t::success_k;
            auto fill = [&](value_t const& element) noexcept {
                copied = hold_(partition_index, identifier_of(element));
            };
            Store const& part = store_->partitions_[partition_index];
            switch (seed_) {
            case cursor_seed_t::the_smallest_k:
                store_->seed_from_the_start_()(partition_index, fill);
                break;
            case cursor_seed_t::the_given_bound_k:
                (void)part.lower_bound(position_, fill, no_op<>());
                break;
            case cursor_seed_t::past_the_last_k:
                (void)part.upper_bound(position_, fill, no_op<>());
                break;
            }
            note_publication_(partition_index, published);
            if (failed(copied))
                unread_ |= unread_bit_(partition_index);
            return copied;
        }

        status_t hold_(std::size_t partition_index, identifier_t const& key) noexcept {
            expected<identifier_t> copy = copy_safely(key);
            if (!copy)
                return copy.status();
            fronts_[partition_index] = std::move(*copy);
            states_[partition_index] = front_state_t::holds_a_key_k;
            return status_t::success_k;
        }

        // Re-checks the chosen front under its partition's shared lock: still
        // readable, it is handed out and the front moves past it; vanished,
        // the front moves to the next readable key of the partition (or the
        // partition runs dry) and the caller chooses again. Either way the
        // front moves strictly forward. The epoch is read under the lock, so
        // it names exactly the state just read.
        template <typename Found>
        status_t deliver_(std::size_t partition_index, Found& callback_found,
                          bool& delivered) noexcept {
            shared_lock<Mutex> guard(store_->mutexes_[partition_index]);
            comparator_t const& less = store_->comparator_;
            identifier_t chosen = std::move(fronts_[partition_index]);
            states_[partition_index] = front_state_t::exhausted_k;
            unread_ &= ~unread_bit_(partition_index);
            generation_t const published = published_before_read_();
            status_t held = status_t::success_k;
            status_t refused = status_t::success_k;
            // One descent re-checks the front and, when it is handed out,
            // finds the next one.
            store_->partitions_[partition_index].lower_bound_and_next(
                chosen,
                [&](value_t const& element) noexcept {
                    identifier_t const& landed = identifier_of(element);
                    if (less(chosen, landed)) {
                        held = hold_(partition_index, landed);
                        return false;
                    }
                    refused = offer(callback_found, element);
                    if (failed(refused))
                        return false;
                    delivered = true;
                    return true;
                },
                [&](value_t const& element) noexcept {
                    held = hold_(partition_index, identifier_of(element));
                });
            seen_epochs_[partition_index] = epoch_seen_(store_->epochs_[partition_index].value);
            note_publication_(partition_index, published);
            // A refused element stays the front, still readable as just
            // checked: the next step offers it again.
            if (failed(refused)) {
                fronts_[partition_index] = std::move(chosen);
                states_[partition_index] = front_state_t::holds_a_key_k;
                return refused;
            }
            // A front that cannot be copied leaves the partition unread: the
            // next step reads it again and reports the failure if it lasts.
            if (failed(held))
                unread_ |= unread_bit_(partition_index);
            if (!delivered)
                return held;
            position_ = std::move(chosen);
            seed_ = cursor_seed_t::past_the_last_k;
            return status_t::success_k;
        }

        static std::uint64_t unread_bit_(std::size_t partition_index) noexcept {
            return std::uint64_t{1} << partition_index;
        }
        bool unread_at_(std::size_t partition_index) const noexcept {
            return (unread_ & unread_bit_(partition_index)) != 0;
        }

        partitioned_store const* store_ = nullptr;
        fronts_t fronts_{};
        front_states_t states_{};
        std::array<epoch_t, partitions_k> seen_epochs_{};
        bool drained_ = false;
        identifier_t position_{};
        cursor_seed_t seed_ = cursor_seed_t::the_smallest_k;
        identifier_t bound_{};
        cursor_limit_t limit_ = cursor_limit_t::the_whole_keyspace_k;
        bool past_the_bound_ = false;
        // Partitions whose front could not be copied: read again at the
        // next step, whatever their epoch says.
        std::uint64_t unread_ = 0;
        // Partitions last read while they may have held an unpublished stamp,
        // and the published stamp each was read at.
        std::uint64_t unpublished_ = 0;
        std::array<generation_t, partitions_k> read_at_{};
    };

  private:
    friend struct partitioned_walk_test_access;

    using clock_member_t = std::conditional_t<inner_shares_clock_k, spaced_apart<clock_t>, clock_t>;

    partitioned_store(partitions_t&& parts, hash_t const& hasher,
                      comparator_t const& comparator) noexcept
        : hasher_(hasher), comparator_(comparator), partitions_(std::move(parts)) {
        share_clock_with_parts_();
    }

    static expected<partitions_t> new_parts(comparator_t const& comparator) noexcept {
        return generate_array_safely<partitions_k>([&](std::size_t) noexcept {
            expected<Store> made = Store::make(comparator);
            if (!made)
                return expected<spaced_apart<Store>>(made.status());
            return expected<spaced_apart<Store>>(spaced_apart<Store>(std::move(*made)));
        });
    }

    void share_clock_with_parts_() noexcept {
        if constexpr (inner_shares_clock_k)
            for (Store& part : partitions_)
                part.attach_clock(clock_);
    }

    void adopt_clock_of_(partitioned_store const& other) noexcept {
        if constexpr (inner_shares_clock_k) {
            clock_.adopt(other.clock_);
            share_clock_with_parts_();
        }
    }

    /* ---- the merged in-order walk ------------------------------------------- */

    // A linear scan: of two fronts with equal keys the lower partition wins,
    // since a later front replaces the best only when strictly less.
    static marked_partition_t smallest_front_(comparator_t const& comparator,
                                              fronts_t const& fronts,
                                              front_states_t const& states) noexcept {
        marked_partition_t smallest;
        for (std::size_t i = 0; i != partitions_k; ++i) {
            if (states[i] != front_state_t::holds_a_key_k)
                continue;
            if (smallest.presence == marked_presence_t::none_marked_k ||
                comparator(fronts[i], fronts[smallest.index]))
                smallest = {marked_presence_t::one_marked_k, i};
        }
        return smallest;
    }

    // One ascending pass over sixteen ordered parts (the inner stores, or a
    // transaction's inner transactions), under partition locks its caller
    // holds for the whole walk. `seed_front(i, fill)` hands `fill` the
    // element that starts part i; the walk then hands the smallest front to
    // `step(i, key)` until the step halts or every part has run dry, and
    // moves only the consumed part on, by its `upper_bound` of that key.
    //
    // A front whose key cannot be copied stops the walk at once, before any
    // later key is handed out: what the step received is a gapless prefix of
    // the order, and the copy's failure is the result. Any other re-seed
    // failure (a read the part could not record) still filled the front, so
    // the walk goes on and the first such failure is the result.
    template <typename Parts, typename Seed, typename Step>
    static status_t walk_merged_(comparator_t const& comparator, Parts const& parts,
                                 Seed&& seed_front, Step&& step) noexcept {
        fronts_t fronts{};
        front_states_t states{};
        status_t copied = status_t::success_k;
        auto fill_of = [&](std::size_t partition_index) noexcept {
            return [&, partition_index](value_t const& element) noexcept {
                expected<identifier_t> key = copy_safely(identifier_of(element));
                if (!key) {
                    copied = first_failure(copied, key.status());
                    return;
                }
                fronts[partition_index] = std::move(*key);
                states[partition_index] = front_state_t::holds_a_key_k;
            };
        };
        for (std::size_t i = 0; i != partitions_k; ++i)
            seed_front(i, fill_of(i));
        if (failed(copied))
            return copied;
        status_t walked = status_t::success_k;
        for (;;) {
            marked_partition_t const smallest = smallest_front_(comparator, fronts, states);
            if (smallest.presence == marked_presence_t::none_marked_k)
                return walked;
            std::size_t const i = smallest.index;
            if (step(i, std::as_const(fronts[i])) == merge_control_t::halt_k)
                return walked;
            identifier_t const consumed = std::move(fronts[i]);
            states[i] = front_state_t::exhausted_k;
            walked = first_failure(walked, parts[i].upper_bound(consumed, fill_of(i)));
            if (failed(copied))
                return first_failure(walked, copied);
        }
    }

    // Seeds a merged walk (or a cursor) at each partition's smallest
    // readable element.
    auto seed_from_the_start_() const noexcept {
        return [this](std::size_t partition_index, auto&& fill) noexcept {
            (void)partitions_[partition_index].smallest(fill, no_op<>());
        };
    }

    /* ---- routing ------------------------------------------------------------ */

    static constexpr std::size_t partition_bits_k =
        static_cast<std::size_t>(std::countr_zero(partitions_k));
    // Fibonacci hashing: the top bits of the product depend on every bit of
    // the hash, so keys that share their low bits (multiples of 16, aligned
    // ids) still spread, and within one partition the low bits the inner hash
    // table homes by stay varied.
    static constexpr std::uint64_t route_mix_k = 0x9e3779b97f4a7c15ull;

    template <typename X>
    std::size_t bucket_(X const& x) const noexcept {
        auto const hash = static_cast<std::uint64_t>(hasher_(mapping_key_or_itself(x)));
        return static_cast<std::size_t>((hash * route_mix_k) >> (64 - partition_bits_k));
    }

    /* ---- epochs and guards ------------------------------------------------------ */

    // Only the holder of the partition's exclusive lock moves its epoch, so a
    // plain increment published with release ordering suffices. Every stamp
    // its versions carry was drawn by now.
    void note_written_(std::size_t partition_index) noexcept {
        epoch_cell_t& cell = epochs_[partition_index];
        if constexpr (inner_shares_clock_k) {
            atomic_store(cell.stamped_below, clock_.drawn_stamp_bound());
            note_held_back_(partition_index);
        }
        std::atomic_ref<epoch_t>(cell.value)
            .store(atomic_load(cell.value) + 1, std::memory_order_release);
    }

    // Under the partition's exclusive lock: publishes what it holds back for
    // the writers of other partitions, which lend it prunings when no write
    // of its own comes (`lend_prunings_`), and tells them it changed. The
    // mark of partitions holding something back changes only when that
    // starts or ends.
    void note_held_back_(std::size_t partition_index) noexcept {
        epoch_cell_t& cell = epochs_[partition_index];
        std::uint64_t const changes = partitions_[partition_index].held_back_changes();
        if (changes == cell.held_back_changes) [[likely]]
            return;
        cell.held_back_changes = changes;
        publish_held_back_(partition_index);
    }

    // With its fronts, the partition puts its own part of the lending's
    // board right (`lend_board_t`): whether something is due there now and
    // how old it is, and what the rest waits for. So while readers come and
    // go, the writes that list keys beside them and the prunings that take
    // fronts out keep the board as a look would find it, and the writes
    // that lend prunings choose by it without one.
    [[gnu::noinline]] void publish_held_back_(std::size_t partition_index) noexcept {
        held_back_cell_t& cell = held_back_cells_[partition_index];
        Store const& part = partitions_[partition_index];
        generation_t const mark = clock_.low_water_mark();
        generation_t const writes = clock_.writes_bound();
        std::uint32_t const was = atomic_load(cell.fronts_held);
        std::uint32_t held = part.held_back_any_mark() ? any_mark_bit_k : 0;
        bool changed = held != (was & any_mark_bit_k);
        board_part_t reckoned = reckoning_(held);
        // Field by field, without a copy of either, over the lists that
        // hold a listing or did: a lender that reads a publication half
        // done misjudges one lending at most, the board having been put
        // right, or a publication counted, after it.
        for (std::uint32_t lists = (was & ~any_mark_bit_k) | part.held_back_lists(); lists != 0;
             lists &= lists - 1) {
            auto const i = static_cast<std::size_t>(std::countr_zero(lists));
            auto const front = part.held_back_front(i);
            auto& published = cell.fronts.lists[i];
            if (front.held_until != atomic_load(published.held_until) ||
                front.writes_until != atomic_load(published.writes_until) ||
                front.listed_at != atomic_load(published.listed_at)) {
                changed = true;
                atomic_store(published.held_until, front.held_until);
                atomic_store(published.writes_until, front.writes_until);
                atomic_store(published.listed_at, front.listed_at);
            }
            held |= front.held_until != 0 ? std::uint32_t{1} << i : 0;
            reckon_(reckoned, front.held_until, front.writes_until, front.listed_at, mark, writes);
        }
        if (!changed)
            return;
        atomic_store(cell.fronts_held, held);
        // The mark first: a lender that looks looks at every partition it
        // names.
        if ((held != 0) != (was != 0)) {
            std::atomic_ref<std::uint32_t> parts(held_back_parts_);
            std::uint32_t const bit = std::uint32_t{1} << partition_index;
            if (held != 0)
                parts.fetch_or(bit, std::memory_order_relaxed);
            else
                parts.fetch_and(~bit, std::memory_order_relaxed);
        }
        if (!board_.put(partition_index, reckoned))
            std::atomic_ref<std::uint64_t>(fronts_moved_).fetch_add(1, std::memory_order_release);
    }

    using board_part_t = typename lend_board_t::part_t;

    // A partition's part of the board before its fronts are counted in:
    // values set aside or keys waiting for a listing are due at once, and
    // older than any listing.
    static board_part_t reckoning_(std::uint32_t held) noexcept {
        constexpr generation_t never_k = std::numeric_limits<generation_t>::max();
        bool const marked = (held & any_mark_bit_k) != 0;
        return {marked, marked, 0, never_k, never_k};
    }

    // Counts a list's front in at the mark and the writes counted: due, and
    // older than what was found due, or waiting, and for what.
    static void reckon_(board_part_t& part, generation_t held_until, generation_t writes_until,
                        generation_t listed_at, generation_t mark, generation_t writes) noexcept {
        if (held_until == 0)
            return;
        if (held_until <= mark && writes_until <= writes) {
            if (!part.is_due || listed_at < part.age) {
                part.age = listed_at;
                part.is_due = true;
            }
            return;
        }
        part.soonest_mark = smaller_of(part.soonest_mark, held_until);
        part.soonest_writes = smaller_of(part.soonest_writes, writes_until);
    }

    // A partition's part as it last published its fronts, at the mark and
    // the writes counted, read field by field where the publication is.
    board_part_t reckon_published_(std::size_t partition_index, generation_t mark,
                                   generation_t writes) const noexcept {
        held_back_cell_t const& cell = held_back_cells_[partition_index];
        std::uint32_t const held = atomic_load(cell.fronts_held);
        board_part_t part = reckoning_(held);
        for (std::uint32_t lists = held & ~any_mark_bit_k; lists != 0; lists &= lists - 1) {
            auto const& front =
                cell.fronts.lists[static_cast<std::size_t>(std::countr_zero(lists))];
            reckon_(part, atomic_load(front.held_until), atomic_load(front.writes_until),
                    atomic_load(front.listed_at), mark, writes);
        }
        return part;
    }

    // What is due where among `parts` at the mark and the writes counted,
    // as a lender chooses by it: from the board, with the partitions that
    // may have come due since looked at for themselves; answers false when
    // the board is not right.
    bool read_board_(std::uint32_t parts, generation_t mark, generation_t writes,
                     typename lend_board_t::view_t& view,
                     std::array<board_part_t, partitions_k>& reckoned) const noexcept {
        if (!board_.read(fronts_moved_, parts, mark, writes, view))
            return false;
        for (std::uint32_t rest = view.maybe_due; rest != 0; rest &= rest - 1) {
            auto const i = static_cast<std::size_t>(std::countr_zero(rest));
            std::uint32_t const bit = std::uint32_t{1} << i;
            reckoned[i] = reckon_published_(i, mark, writes);
            view.due = reckoned[i].is_due ? view.due | bit : view.due & ~bit;
            view.any_mark = reckoned[i].marked ? view.any_mark | bit : view.any_mark & ~bit;
            view.ages[i] = reckoned[i].age;
        }
        return true;
    }

    static held_back_fronts_t published_fronts_(held_back_cell_t const& cell) noexcept {
        held_back_fronts_t fronts;
        for (std::size_t i = 0; i != fronts.lists.size(); ++i) {
            fronts.lists[i].held_until = atomic_load(cell.fronts.lists[i].held_until);
            fronts.lists[i].writes_until = atomic_load(cell.fronts.lists[i].writes_until);
            fronts.lists[i].listed_at = atomic_load(cell.fronts.lists[i].listed_at);
        }
        fronts.any_mark = (atomic_load(cell.fronts_held) & any_mark_bit_k) != 0;
        return fronts;
    }

    // Under the partition's exclusive lock: how many values set aside by
    // prunings of held-back keys the partition has destroyed so far.
    std::uint64_t released_in_(std::size_t partition_index) const noexcept {
        if constexpr (inner_shares_clock_k)
            return partitions_[partition_index].set_aside_released();
        else
            return (void)partition_index, 0;
    }

    // After a write to `written` of `keys` keys, with no partition lock
    // held: the other partitions that hold back something due get what the
    // write may still prune and give back, if their lock is free at once. A
    // partition that no write reaches would otherwise keep it for good, and
    // a try never waits, nor deadlocks. The values set aside there that it
    // destroys count, with the `released` ones its own partitions destroyed,
    // against the two for each key a write may.
    void lend_prunings_(std::size_t written, std::uint64_t released,
                        std::size_t keys = 1) noexcept {
        if constexpr (inner_shares_clock_k) {
            std::uint32_t const others =
                atomic_load(held_back_parts_) & ~(std::uint32_t{1} << written);
            if (others != 0) [[unlikely]]
                lend_prunings_slowly_(others, released, keys);
        } else {
            (void)written, (void)released, (void)keys;
        }
    }

    // As a store's own writes serve its oldest due listing first, the
    // write's prunings go to the partition whose due listing is oldest (on
    // the clock every partition shares), and what it leaves to the next:
    // a partition whose keys wait for the mark, or for their own writers,
    // takes nothing from one whose values are due, so that they go as soon
    // as in one store, whatever the other partitions hold back. Values set
    // aside wait for nothing but their turn, and come first. While the
    // board holds, it tells what is due where, and spares the write a look
    // over every partition.
    [[gnu::noinline]] void lend_prunings_slowly_(std::uint32_t others, std::uint64_t released,
                                                 std::size_t keys) noexcept {
        constexpr std::size_t per_key = Store::held_back_pruned_per_write_k;
        keys = larger_of(keys, std::size_t{1});
        std::size_t budget = keys * per_key;
        std::uint64_t releases = released < budget ? budget - released : 0;
        generation_t const mark = clock_.low_water_mark();
        generation_t const writes = clock_.writes_bound();
        typename lend_board_t::view_t view;
        // Read only where `view.maybe_due` has the partition's bit.
        std::array<board_part_t, partitions_k> reckoned;
        // A partition looked at for itself goes on the board when there
        // are several: a single one is mostly the one this write lends to,
        // which then puts its part right itself.
        if (!read_board_(others, mark, writes, view, reckoned))
            look_(others, mark, writes, view);
        else if ((view.maybe_due & (view.maybe_due - 1)) != 0)
            board_.refresh(view, reckoned);
        std::uint32_t due = view.due & others;
        // A partition that finds less due than its share passes the rest
        // on; the visits are as many as the keys, and one more so that a
        // single write's prunings pass values set aside on. Once the
        // prunings are spent, only a partition whose values set aside wait
        // has a use for a visit.
        for (std::size_t visits = keys + 1; due != 0 && visits != 0 && (budget | releases) != 0;
             --visits) {
            std::size_t helped = partitions_k;
            for (std::uint32_t rest = due; rest != 0; rest &= rest - 1) {
                auto const i = static_cast<std::size_t>(std::countr_zero(rest));
                if (helped == partitions_k || view.ages[i] < view.ages[helped])
                    helped = i;
            }
            std::uint32_t const bit = std::uint32_t{1} << helped;
            if (budget == 0 && (view.any_mark & bit) == 0)
                break;
            due &= ~bit;
            budget -= lend_to_(helped, budget, releases);
        }
    }

    // Looks at every partition that holds something back, as it last
    // published it, for what is due where, and builds the board from it.
    // The written partition is looked at too, though its own write served
    // it: the board shows every partition. The publications counted first:
    // what a partition publishes after them, it puts right on the board
    // after this build, or counts.
    [[gnu::noinline]] void look_(std::uint32_t others, generation_t mark, generation_t writes,
                                 typename lend_board_t::view_t& view) noexcept {
        std::atomic_ref<std::uint64_t>(looks_).fetch_add(1, std::memory_order_relaxed);
        std::uint64_t const looked = board_.looked_at();
        std::uint64_t const moved =
            std::atomic_ref<std::uint64_t>(fronts_moved_).load(std::memory_order_acquire);
        std::uint32_t const parts = atomic_load(held_back_parts_) | others;
        std::array<board_part_t, partitions_k> reckoned;
        view.due = 0;
        view.any_mark = 0;
        view.maybe_due = 0;
        for (std::uint32_t rest = parts; rest != 0; rest &= rest - 1) {
            auto const i = static_cast<std::size_t>(std::countr_zero(rest));
            std::uint32_t const bit = std::uint32_t{1} << i;
            reckoned[i] = reckon_published_(i, mark, writes);
            view.due |= reckoned[i].is_due ? bit : 0;
            view.any_mark |= reckoned[i].marked ? bit : 0;
            view.ages[i] = reckoned[i].age;
        }
        board_.build(looked, moved, parts, reckoned);
    }

    // Up to `budget` prunings in the partition, and as many values
    // destroyed while `releases` allows, which counts them down; answers
    // the prunings it came to. The clock counts the writes that lend them,
    // for the while a key is left to its own writers, so they count no
    // turns there.
    std::size_t lend_to_(std::size_t helped, std::size_t budget, std::uint64_t& releases) noexcept {
        if (!mutexes_[helped].try_lock())
            return 0;
        std::uint64_t const before = released_in_(helped);
        std::size_t const pruned = partitions_[helped].prune_held_back(
            budget, static_cast<std::size_t>(releases), Store::turns_t::not_counted_k);
        releases -= released_in_(helped) - before;
        note_written_(helped);
        mutexes_[helped].unlock();
        return pruned;
    }

    // Before a commit under one stamp prunes: every key it wrote counts on
    // the clock, in whichever partition, toward the while that any
    // partition leaves a held-back key to its own writers, as a locked
    // store's commit counts its keys in its turns. A single write's stamp
    // counts it already.
    std::size_t count_writes_(partition_transactions_t const& parts,
                              touched_partitions_t const& written) noexcept {
        std::size_t keys = 0;
        written.for_each_marked([&](std::size_t i) noexcept { keys += parts[i].written_count(); });
        clock_.count_writes(keys);
        return keys;
    }

    static epoch_t epoch_seen_(epoch_t const& epoch) noexcept {
        return std::atomic_ref<epoch_t>(const_cast<epoch_t&>(epoch))
            .load(std::memory_order_acquire);
    }

    writing_part_lock_t writing_(std::size_t partition_index) noexcept {
        return writing_part_lock_t(*this, partition_index);
    }

    // Opens the sixteen inner transactions, `around(i, open)` running each
    // partition's `open()`. Over snapshot stores the lease is taken with
    // partition 0: `clear`, which holds all sixteen, then never sees a lease
    // appear between its check and its work.
    template <typename Around>
    expected<transaction_t> open_transaction_(Around&& around) noexcept {
        lease_t lease;
        generation_t snapshot = 0;
        generation_t generation = 0;
        auto opened = generate_array_safely<partitions_k>([&](std::size_t i) noexcept {
            return around(i, [&]() noexcept {
                if constexpr (inner_shares_clock_k) {
                    if (i == 0) {
                        snapshot = clock_.take_snapshot(lease);
                        generation = clock_.next_generation();
                    }
                    return partitions_[i].transaction_at(snapshot, generation);
                } else {
                    return partitions_[i].transaction();
                }
            });
        });
        if (!opened)
            return opened.status();
        return expected<transaction_t>(transaction_t(*this, std::move(*opened), std::move(lease)));
    }

    static touched_partitions_t every_partition_() noexcept {
        touched_partitions_t every;
        for (std::size_t i = 0; i != partitions_k; ++i)
            every.mark(i);
        return every;
    }

    // Several partitions exclusively, ascending. A try takes all of them or,
    // when one is held elsewhere, none: those it took go back at once.
    bool hold_parts_(touched_partitions_t const& parts, acquisition_t how) noexcept {
        if (how == acquisition_t::blocking_k) {
            parts.for_each_marked([&](std::size_t i) noexcept { mutexes_[i].lock(); });
            return true;
        }
        touched_partitions_t taken;
        bool free = true;
        parts.for_each_marked([&](std::size_t i) noexcept {
            if (!free)
                return;
            free = mutexes_[i].try_lock();
            if (free)
                taken.mark(i);
        });
        if (!free)
            release_parts_(taken);
        return free;
    }

    void release_parts_(touched_partitions_t const& parts) noexcept {
        parts.for_each_marked([&](std::size_t i) noexcept {
            note_written_(i);
            mutexes_[i].unlock();
        });
    }

    // All sixteen exclusively; every epoch moves before the unlocks.
    template <typename Body>
    status_t with_every_part_written_(Body&& body) noexcept {
        every_part_lock<unique_lock> guard(mutexes_);
        status_t const result = body();
        for (std::size_t i = 0; i != partitions_k; ++i)
            note_written_(i);
        return result;
    }

    template <refusal_policy_t Refusal, typename Step>
    status_t for_all_indices_(Step&& step) noexcept {
        status_t result = status_t::success_k;
        for (Store& part : partitions_) {
            status_t const status = step(part);
            if (succeeded(status))
                continue;
            if constexpr (Refusal == refusal_policy_t::stop_at_first_k)
                return status;
            result = status;
        }
        return result;
    }

    template <refusal_policy_t Refusal, typename Step>
    status_t for_all(Step&& step) noexcept {
        return with_every_part_written_([&]() noexcept { return for_all_indices_<Refusal>(step); });
    }

    // With all sixteen held, so no transaction can stage or lease meanwhile:
    // a monotonic partition refuses to clear while it holds a staged version,
    // a snapshot partition while the shared clock lends any snapshot.
    bool holds_something_of_a_transaction_() const noexcept {
        if constexpr (inner_shares_clock_k) {
            return clock_.open_snapshots() != 0;
        } else {
            for (Store const& part : partitions_)
                if (part.holds_staged_versions_())
                    return true;
            return false;
        }
    }

    /* ---- what makes a direct write's result hold for its caller ------------- */

    // Read under the writer's partition lock: every stamp the write drew or
    // depended on is at or below it.
    generation_t stamped_so_far_() const noexcept {
        if constexpr (inner_shares_clock_k)
            return clock_.drawn_stamp();
        else
            return 0;
    }

    // After the partition lock is released: a write stamped behind an older
    // commit still in flight on another partition becomes readable here.
    void await_stamped_(generation_t stamped) noexcept {
        if constexpr (inner_shares_clock_k)
            clock_.await_published(stamped);
    }

    // Presence comes from the key's newest stamped version, which may not be
    // published yet: a write already stamped is never overwritten or erased
    // unseen. When the published view disagrees, the engine's own operation
    // (which reads at the published stamp) runs only once it has caught up.
    template <typename Found, typename Missing>
    status_t erase_newest_(Store& part, identifier_t const& key, Found& found,
                           Missing& missing) noexcept {
        if constexpr (inner_shares_clock_k) {
            auto const* newest = part.readable_version_(key, Store::greatest_snapshot_k);
            if (!newest) {
                missing();
                return status_t::key_not_found_k;
            }
            clock_.await_published(newest->committed);
        }
        return part.erase(key, found, missing);
    }

    template <typename Inserted, typename Existing>
    status_t insert_unless_newest_(Store& part, value_t&& value, Inserted& inserted,
                                   Existing& existing) noexcept {
        if constexpr (inner_shares_clock_k) {
            identifier_t const& key = identifier_of(value);
            if (auto const* newest = part.readable_version_(key, Store::greatest_snapshot_k)) {
                existing(newest->payload);
                return status_t::success_k;
            }
            expected<bool> const shown = part.contains(key);
            if (shown && *shown)
                clock_.await_published(clock_.drawn_stamp());
        }
        return part.insert_if_missing(std::move(value), inserted, existing);
    }

    /* ---- direct batches ---------------------------------------------------------- */

    template <typename Iterator>
    status_t upsert_as_transaction_(Iterator first, Iterator last) noexcept {
        expected<transaction_t> opened = transaction();
        if (!opened)
            return status_t::out_of_memory_heap_k;
        transaction_t& batch = *opened;
        for (; first != last; ++first)
            if (failed(batch.upsert(std::move(*first))))
                return status_t::out_of_memory_heap_k;
        status_t const staged = batch.stage();
        if (failed(staged))
            return staged;
        return batch.commit();
    }

    // The elements go into private write sets, one per partition, with no
    // lock held; then the partitions they touch are taken exclusively, and
    // once every stamp drawn so far is published the write sets move to that
    // stamp, are staged, and are published under one stamp. Nothing in a
    // held partition can change meanwhile and nothing newer than the
    // snapshot is in one, so validation has nothing to refuse: a blind write
    // never conflicts, however busy its keys. A refusal for memory before
    // the stamp is drawn withdraws what was staged, still under the locks,
    // and shows nothing.
    template <typename Iterator>
    status_t upsert_under_one_stamp_(Iterator first, Iterator last) noexcept {
        if (first == last)
            return status_t::success_k;
        generation_t const generation = clock_.next_generation();
        generation_t const provisional = clock_.published_stamp();
        auto opened = generate_array_safely<partitions_k>([&](std::size_t i) noexcept {
            return partitions_[i].transaction_at(provisional, generation);
        });
        if (!opened)
            return opened.status();
        partition_transactions_t& batch = *opened;
        touched_partitions_t touched;
        for (; first != last; ++first) {
            auto&& element = *first;
            std::size_t const p = bucket_(element);
            touched.mark(p);
            if (failed(batch[p].upsert(std::move(element))))
                return status_t::out_of_memory_heap_k;
        }
        generation_t stamp = 0;
        std::uint64_t released = 0;
        std::size_t keys = 0;
        {
            touched_parts_lock_t guard(*this, touched);
            // As for a window erase: only commits that hold none of these
            // partitions can be in flight, and they end without waiting.
            clock_.await_published(clock_.drawn_stamp());
            generation_t const snapshot = clock_.published_stamp();
            status_t staging = status_t::success_k;
            touched.for_each_marked([&](std::size_t i) noexcept {
                batch[i].adopt_snapshot(snapshot);
                if (succeeded(staging))
                    staging = batch[i].stage();
            });
            if (failed(staging)) {
                touched.for_each_marked([&](std::size_t i) noexcept {
                    inner_transaction_t withdrawn(std::move(batch[i]));
                });
                return staging;
            }
            snapshot_clock_t::commit_in_flight_t in_flight;
            clock_.begin_commit(in_flight);
            auto const drawn = static_cast<commit_stamp_t>(in_flight.stamp());
            touched.for_each_marked([&](std::size_t i) noexcept { batch[i].publish_under(drawn); });
            clock_.end_commit(in_flight);
            keys = count_writes_(batch, touched);
            touched.for_each_marked([&](std::size_t i) noexcept {
                released -= released_in_(i);
                batch[i].prune_committed();
                released += released_in_(i);
            });
            stamp = in_flight.stamp();
        }
        lend_prunings_(partitions_k, released, keys);
        clock_.await_published(stamp);
        return status_t::success_k;
    }

    /* ---- window erases ---------------------------------------------------------- */

    template <refusal_policy_t Refusal, typename Erase, typename Callback>
    status_t erase_window_(Erase&& erase, Callback& callback) noexcept {
        if constexpr (inner_shares_clock_k)
            return erase_under_one_stamp_(erase, callback);
        else
            return for_all<Refusal>([&](Store& part) noexcept { return erase(part, callback); });
    }

    // Each partition's part of the window is gathered by a transaction of
    // its own at the published stamp, all at one generation; then every
    // partition that erased something is staged and all are published under
    // one stamp, so a reader at any snapshot sees the whole window erased or
    // none of it. Any failure before the stamp is drawn erases nothing: the
    // staged transactions withdraw as they go, still under the locks.
    template <typename Erase, typename Callback>
    status_t erase_under_one_stamp_(Erase& erase, Callback& callback) noexcept {
        generation_t stamp = 0;
        std::uint64_t released = 0;
        std::size_t keys = 0;
        status_t const result = with_every_part_written_([&]() noexcept -> status_t {
            // Read the window as every stamped version shows it: a version
            // stamped behind an older commit still in flight would otherwise
            // count as a change since the snapshot and refuse the erase with a
            // conflict. With every partition held, only commits that hold no
            // partition (those that wrote nothing) can be in flight, and they
            // end without waiting for anything.
            clock_.await_published(clock_.drawn_stamp());
            generation_t const snapshot = clock_.published_stamp();
            generation_t const generation = clock_.next_generation();
            auto opened = generate_array_safely<partitions_k>([&](std::size_t i) noexcept {
                return partitions_[i].transaction_at(snapshot, generation);
            });
            if (!opened)
                return opened.status();
            partition_transactions_t& window = *opened;
            touched_partitions_t erased;
            for (std::size_t i = 0; i != partitions_k; ++i) {
                bool erased_here = false;
                auto noting = [&](value_t const& element) noexcept {
                    erased_here = true;
                    callback(element);
                };
                status_t const status = erase(window[i], noting);
                if (failed(status))
                    return status;
                if (erased_here)
                    erased.mark(i);
            }
            if (erased.empty())
                return status_t::success_k;
            status_t staging = status_t::success_k;
            erased.for_each_marked([&](std::size_t i) noexcept {
                if (succeeded(staging))
                    staging = window[i].stage();
            });
            if (failed(staging))
                return staging;
            snapshot_clock_t::commit_in_flight_t in_flight;
            clock_.begin_commit(in_flight);
            auto const drawn = static_cast<commit_stamp_t>(in_flight.stamp());
            erased.for_each_marked([&](std::size_t i) noexcept { window[i].publish_under(drawn); });
            clock_.end_commit(in_flight);
            keys = count_writes_(window, erased);
            erased.for_each_marked([&](std::size_t i) noexcept {
                released -= released_in_(i);
                window[i].prune_committed();
                released += released_in_(i);
            });
            stamp = in_flight.stamp();
            return status_t::success_k;
        });
        if (stamp == 0)
            return result;
        lend_prunings_(partitions_k, released, keys);
        clock_.await_published(stamp);
        return result;
    }

    [[no_unique_address]] hash_t hasher_;
    [[no_unique_address]] comparator_t comparator_;
    mutable mutexes_t mutexes_;
    epochs_t epochs_;
    partitions_t partitions_;
    [[no_unique_address]] mutable clock_member_t clock_;
    // Bit i: partition i holds back some versions for snapshots (over
    // snapshot stores). Every write reads it; it changes only when a
    // partition starts or stops holding something back.
    alignas(4) std::uint32_t held_back_parts_ = 0;
    [[no_unique_address]] held_back_cells_t held_back_cells_;
    // How often a partition published anew what it holds back.
    std::uint64_t fronts_moved_ = 0;
    lend_board_t board_;
    // How many looks over every partition writes took, for diagnostics.
    std::uint64_t looks_ = 0;
};

} // namespace zephlon::tavrix
