// The snapshot engine: every version of every key kept side by side in one
// collection (a key's probe run of a hash table, or adjacent tree nodes ordered
// by key, then generation), and read at a snapshot: a key shows its version
// with the greatest commit stamp not above the snapshot, a tombstone reads as
// an absent key, and a staged version (stamp `uncommitted_k`) is seen by no
// snapshot at all. It backs the snapshot, serializable and strict-serializable
// levels; the levels differ in what a transaction records for validation and
// in whether a publication waits until its stamp is published.
//
// Invariants:
//   - a (key, generation) pair names at most one version: every writer (a
//     transaction, a direct write, a publication) draws a fresh generation,
//     and a transaction draws a new one whenever its old one already names
//     versions in the store (rollback, reset, commit);
//   - a version's stamp changes once, from `uncommitted_k` to a commit stamp;
//   - `live_count_` is the number of keys readable at the greatest snapshot,
//     and `keys_count_` the number of keys that have any version at all;
//   - right after a key is written, its versions at or below the clock's
//     low-water mark are pruned to the one the mark sees, and to none when
//     that one is a tombstone; every held snapshot is at or above the mark,
//     so no reader loses what it sees.
//
// Locking: the engine takes no store lock of its own. Its callers (the locked
// and the partitioned store) hold the store's, or the key's partition's, lock:
// shared for every read and for a transaction's reads and walks, exclusive for
// every direct write, for opening, staging, committing, rolling back and
// resetting a transaction, and for destroying one that is still staged. Inside,
// only the clock's own mutex is taken, innermost. A transaction's private write
// set needs no lock, and one caller at a time enters a transaction.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/basic_vector.hpp"
#include "tavrix/shared.hpp"
#include "tavrix/snapshot_clock.hpp"
#include "tavrix/versioning.hpp"

namespace zephlon::tavrix {

// What a transaction recorded of one read. A window is two adjacent records:
// its opening (lower bound, included) and its closing (upper bound, excluded).
enum class access_t : std::uint8_t {
    none_k = 0,
    read_k = 1,
    opens_k = 2,
    closes_k = 4,
    from_the_lowest_k = 8,
    to_the_highest_k = 16,
};

constexpr access_t operator|(access_t a, access_t b) noexcept {
    return static_cast<access_t>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

constexpr bool holds(access_t access, access_t flag) noexcept {
    return (static_cast<std::uint8_t>(access) & static_cast<std::uint8_t>(flag)) != 0;
}

template <typename K>
struct accessed_identifier {
    K identifier;
    access_t access = access_t::none_k;
};

namespace snapshot_detail {

template <typename Collection>
struct collection_parts;

template <typename T, typename H, typename E, typename A>
struct collection_parts<basic_hash_table<T, H, E, A>> {
    using element_t = T;
    using allocator_t = A;
};

template <typename T, typename L, typename A>
struct collection_parts<basic_avl_tree<T, L, A>> {
    using element_t = T;
    using allocator_t = A;
};

// What of an element another writer than its key's own may have to set
// aside rather than destroy: a map's value. A key alone is never set aside.
template <typename T>
struct released_part_of {
    using type = T;
};

template <typename K, typename V>
struct released_part_of<mapping<K, V>> {
    using type = V;
};

template <typename Entries>
struct entry_iterator_of {
    using type = typename Entries::const_iterator_t;
};

template <typename T, typename L, typename A>
struct entry_iterator_of<basic_avl_tree<T, L, A>> {
    using type = typename basic_avl_tree<T, L, A>::const_iterator;
};

} // namespace snapshot_detail

template <typename Collection, isolation_t Level>
class snapshot_store {
    static_assert(Level == isolation_t::snapshot_k || Level == isolation_t::serializable_k ||
                      Level == isolation_t::strict_serializable_k,
                  "the snapshot engine backs the snapshot and the two serializable levels");
    using parts_t = snapshot_detail::collection_parts<Collection>;

  public:
    using value_t = typename parts_t::element_t;
    using allocator_t = typename parts_t::allocator_t;
    using storage_t = versioned_storage_for<Collection, value_t>;
    using versioning_t = typename storage_t::versioning_t;
    using identifier_t = typename versioning_t::identifier_t;
    using versioned_t = typename versioning_t::versioned_t;
    using dated_identifier_t = typename versioning_t::dated_identifier_t;
    using dated_entries_t = typename storage_t::rebind_dated;
    using changes_t = typename storage_t::template rebind<versioned_t>;
    using entry_iterator_t = typename snapshot_detail::entry_iterator_of<dated_entries_t>::type;
    using own_iterator_t = typename snapshot_detail::entry_iterator_of<changes_t>::type;
    using comparator_t = typename storage_t::addressing_source_t;
    using clock_t = snapshot_clock_t;
    using accessed_identifier_t = accessed_identifier<identifier_t>;
    template <typename X>
    using allocator_for_t = typename std::allocator_traits<allocator_t>::template rebind_alloc<X>;
    using changed_identifiers_vector_t = basic_vector<identifier_t, allocator_for_t<identifier_t>>;
    using accesses_vector_t =
        basic_vector<accessed_identifier_t, allocator_for_t<accessed_identifier_t>>;
    // A key whose pruning a snapshot held back, and the stamp the low-water
    // mark must reach before a pruning removes more of its versions. A key
    // that keeps values whose destruction runs code is left to its own
    // writers until the store's turns reach `own_turns_until` or the writes
    // its clock counts `own_writes_until`, as many writes after its listing
    // either way; `stamped_before` is the bound on the stamps drawn by its
    // listing. The ticket is what the version of that stamp names the
    // listing by (`listing`).
    struct held_back_t {
        identifier_t key;
        // 0 once withdrawn: a write of the key pruned it since.
        generation_t held_until = 0;
        std::uint64_t own_turns_until = 0;
        generation_t own_writes_until = 0;
        generation_t stamped_before = 0;
        std::uint32_t ticket = 0;
    };
    using held_back_vector_t = basic_vector<held_back_t, allocator_for_t<held_back_t>>;

    // Which list a key is listed in. A key that keeps values whose
    // destruction runs code is left to its own writers a while, a long one
    // if it still holds a value, a short one if it was erased; and a key
    // listed anew because its writers wrote it meanwhile waits for its
    // writers alone, the mark having passed its stamp already. Each list so
    // holds listings that wait for one thing, the mark or the writes, and
    // for one while: the order they were made in is the order they come due.
    enum class listing_list_t : std::uint8_t {
        plain_k = 0,
        holding_k = 1,
        erased_k = 2,
        holding_again_k = 3,
        erased_again_k = 4,
    };
    static constexpr std::size_t listing_lists_k = 5;
    static constexpr std::uint8_t list_bits_k = (1u << listing_lists_k) - 1;
    static constexpr std::uint8_t set_aside_bit_k = 1u << 6;
    static constexpr std::uint8_t unlisted_bit_k = 1u << 7;
    static_assert(listing_lists_k <= 6, "a bit for each list below the other two");
    // A ticket's low bits name its list.
    static constexpr unsigned ticket_list_bits_k = 3;
    static_assert(listing_lists_k <= std::size_t{1} << ticket_list_bits_k,
                  "every list is named in a ticket's low bits");

    // Listings in the order they were made, and so in the order of their
    // tickets. Those before `done_` are pruned already, and `withdrawn_` of
    // the rest withdrawn; the first one not done is never withdrawn. It never
    // holds more than twice what is still listed.
    class listings_t {
      public:
        explicit listings_t(allocator_for_t<held_back_t> allocator) noexcept
            : entries_(allocator) {}
        listings_t(listings_t&& other) noexcept
            : entries_(std::move(other.entries_)), done_(std::exchange(other.done_, 0)),
              withdrawn_(std::exchange(other.withdrawn_, 0)) {}

        bool empty() const noexcept { return done_ == entries_.size(); }
        held_back_t& front() noexcept { return entries_[done_]; }
        held_back_t const& front() const noexcept { return entries_[done_]; }

        status_t push(held_back_t&& listed) noexcept {
            return entries_.push_back(std::move(listed));
        }

        held_back_t pop_front() noexcept {
            held_back_t listed = std::move(entries_[done_++]);
            skip_withdrawn_();
            return listed;
        }

        // Makes the listing popped last the first again, when nothing was
        // listed or withdrawn since: the slot before the first not done is
        // free, and its ticket is older than any after it.
        void put_back(held_back_t&& listed) noexcept { entries_[--done_] = std::move(listed); }

        // The listing of that ticket among those not done, if there is one.
        // Tickets ascend from the first one not done, a list apart where no
        // listing went to another list in between and none was taken out of
        // the middle; a binary search passes the gaps.
        held_back_t* find(std::uint32_t ticket) noexcept {
            std::size_t first = done_;
            std::size_t last = entries_.size();
            if (first == last)
                return nullptr;
            std::uint32_t const base = entries_[first].ticket;
            std::uint32_t const offset = ticket - base;
            // Where every listing made since the first is in this list.
            std::size_t const guess = first + (offset >> ticket_list_bits_k);
            if (guess < last && entries_[guess].ticket == ticket)
                return &entries_[guess];
            while (first != last) {
                std::size_t const middle = first + (last - first) / 2;
                std::uint32_t const at = entries_[middle].ticket - base;
                if (at == offset)
                    return &entries_[middle];
                if (at < offset)
                    first = middle + 1;
                else
                    last = middle;
            }
            return nullptr;
        }

        // The key stays until the listing moves out.
        void withdraw(held_back_t& listed) noexcept {
            listed.held_until = 0;
            ++withdrawn_;
            skip_withdrawn_();
        }

        // What is done or withdrawn moves out once it is half of the list,
        // the rest keeping its order.
        void tidy() noexcept {
            std::size_t const gone = done_ + withdrawn_;
            if (gone == entries_.size()) {
                forget();
                return;
            }
            if (gone == 0 || gone < entries_.size() / 2)
                return;
            std::size_t kept = 0;
            for (std::size_t i = done_; i != entries_.size(); ++i)
                if (entries_[i].held_until != 0)
                    entries_[kept++] = std::move(entries_[i]);
            while (entries_.size() != kept)
                entries_.pop_back();
            done_ = 0;
            withdrawn_ = 0;
        }

        void forget() noexcept {
            entries_ = held_back_vector_t(entries_.allocator());
            done_ = 0;
            withdrawn_ = 0;
        }

        template <typename V>
        void for_each(V&& visit) const noexcept {
            for (std::size_t i = done_; i != entries_.size(); ++i)
                if (entries_[i].held_until != 0)
                    visit(entries_[i]);
        }

      private:
        void skip_withdrawn_() noexcept {
            for (; done_ != entries_.size() && entries_[done_].held_until == 0; ++done_)
                --withdrawn_;
        }

        held_back_vector_t entries_;
        std::size_t done_ = 0;
        std::size_t withdrawn_ = 0;
    };
    using released_t = typename snapshot_detail::released_part_of<value_t>::type;
    using set_aside_vector_t = basic_vector<released_t, allocator_for_t<released_t>>;
    static_assert(is_mapping_v<value_t> || !tells_destruction_effects<value_t>,
                  "a value that runs code when destroyed is set aside apart from its key, so only "
                  "a map's value may");
    // Who prunes a key: a write of the key itself, or another writer that
    // prunes it because a snapshot held it back.
    enum class pruner_t : std::uint8_t {
        the_keys_writer_k = 0,
        another_writer_k = 1,
    };
    // Whether a pruning left its key listed as far as it needs to be, or
    // found no memory to list it (`prune_key_`).
    enum class listing_t : std::uint8_t {
        listed_k = 0,
        unlisted_k = 1,
    };
    // Keys before the front have no version that a read at the published
    // stamp, now or later, can find: their newest version is a tombstone
    // published by the time the front passed them, and none has a staged
    // one. Only the smallest-entry pop moves the front (ordered stores), over
    // the keys it has just walked; a version installed for a key before it
    // drops it. Reads at an older snapshot (transactions) never use it.
    struct front_t {
        identifier_t key{};
        bool known = false;
    };
    struct no_front_t {};

    static constexpr isolation_t isolation_k = Level;
    static constexpr bool awaits_publication_k = Level == isolation_t::strict_serializable_k;
    static constexpr bool records_reads_k = Level != isolation_t::snapshot_k;
    static constexpr bool ranked_core_k = false;
    static constexpr bool ordered_core_k = storage_t::ordered_k;
    // The greatest snapshot below `uncommitted_k`: every committed version is
    // at or below it, so readability there is readability of the newest state.
    static constexpr generation_t greatest_snapshot_k =
        static_cast<generation_t>(commit_stamp_t::uncommitted_k) - 1;
    // Each write, and each commit for each key it wrote, prunes up to this
    // many keys that a snapshot held back and that no snapshot needs any
    // longer, and destroys up to as many values that such prunings set
    // aside: the held-back keys, listed one per write at most, are all
    // pruned by the time the store has seen as many writes again. Each
    // such call is worth as many turns.
    static constexpr std::size_t held_back_pruned_per_write_k = 2;
    // For how many writes a held-back key whose versions keep values that
    // run code when destroyed (objects, whose finalisers may do anything) is
    // left to its own writers before another writer prunes it: a key that
    // its writer soon writes again, as a busy one is, is then pruned by that
    // writer, who runs only finalisers of its own key's values; the values
    // of a key that is not written again go that many writes later, set
    // aside and destroyed a few per write by whoever writes. A key that
    // still holds a value, as a cache's entry or a slot its writers take in
    // turn does, is left to them for some thousands of writes, and for
    // another while each time it turns out written since; a key erased, as
    // a queue's popped entry or an emptied store's is, and seldom written
    // again, for some hundreds. Writes are counted as keys written, in the
    // store's turns, or in the writes its clock counts, which one clock
    // counts for all the partitions that share it, however few of those
    // writes a partition sees: a key a batch or a commit writes in another
    // partition counts as one written here.
    static constexpr std::uint32_t own_writers_writes_k = 4096;
    static constexpr std::uint32_t erased_keys_own_writers_writes_k = 512;
    // How many keys that their own writes could not list for want of memory
    // the store keeps, without allocating, until memory is back.
    static constexpr std::size_t unlisted_capacity_k = 4;

    class visible_cursor_t;
    class transaction_t;
    class publication_t;

    explicit snapshot_store(comparator_t comparator = comparator_t(),
                            allocator_t allocator = allocator_t()) noexcept
        : entries_(build_entries_(comparator, allocator)),
          set_aside_(vector_allocator_<released_t>()),
          listings_(build_listings_(vector_allocator_<held_back_t>(),
                                    std::make_index_sequence<listing_lists_k>{})) {}

    // Leases and commits in flight stay with the source: a store is moved only
    // before anyone leases or commits on it.
    snapshot_store(snapshot_store&& other) noexcept
        : entries_(std::move(other.entries_)), live_count_(std::exchange(other.live_count_, 0)),
          keys_count_(std::exchange(other.keys_count_, 0)), front_(std::exchange(other.front_, {})),
          held_back_(std::exchange(other.held_back_, 0)),
          unlisted_count_(std::exchange(other.unlisted_count_, 0)),
          set_aside_(std::move(other.set_aside_)), released_(std::exchange(other.released_, 0)),
          held_back_changes_(std::exchange(other.held_back_changes_, 0)),
          tickets_(std::exchange(other.tickets_, 0)), turns_(std::exchange(other.turns_, 0)),
          listings_(move_listings_(other.listings_, std::make_index_sequence<listing_lists_k>{})),
          unlisted_(std::move(other.unlisted_)) {
        adopt_clock_of_(other);
    }

    snapshot_store(snapshot_store const&) = delete;
    snapshot_store& operator=(snapshot_store const&) = delete;
    snapshot_store& operator=(snapshot_store&&) = delete;
    ~snapshot_store() noexcept = default;

    static expected<snapshot_store> make(comparator_t comparator = comparator_t(),
                                         allocator_t allocator = allocator_t()) noexcept {
        return expected<snapshot_store>(
            snapshot_store(std::move(comparator), std::move(allocator)));
    }

    // The partitioned store's sixteen partitions share its clock.
    void attach_clock(snapshot_clock_t& clock) noexcept { clock_ = &clock; }
    snapshot_clock_t& clock() const noexcept { return *clock_; }

    expected<transaction_t> transaction() noexcept {
        return expected<transaction_t>(transaction_t(*this));
    }

    expected<transaction_t> transaction_at(generation_t snapshot,
                                           generation_t generation) noexcept {
        return expected<transaction_t>(transaction_t(*this, snapshot, generation));
    }

    expected<publication_t> publication() noexcept {
        return expected<publication_t>(publication_t(*this));
    }

    /* ---- reads at the published stamp --------------------------------- */

    std::size_t size() const noexcept { return live_count_; }

    expected<bool> contains(identifier_t const& key) const noexcept {
        return expected<bool>(readable_version_(key, published_stamp_()) != nullptr);
    }

    template <typename F, typename M = no_op<>>
    status_t find(identifier_t const& key, F&& callback_found,
                  M&& callback_missing = {}) const noexcept {
        return find_at_(key, published_stamp_(), callback_found, callback_missing);
    }

    template <typename F>
    status_t for_each(F&& callback) const noexcept {
        for_each_at_(published_stamp_(), callback);
        return status_t::success_k;
    }

    auto key_comp() const noexcept requires ordered_core_k {
        return entries_.key_comp().comparator;
    }

    visible_cursor_t visible_keys() const noexcept requires ordered_core_k {
        return visible_from_(first_possibly_readable_(), published_stamp_());
    }

    template <typename F, typename M = no_op<>>
    status_t lower_bound(identifier_t const& key, F&& callback_found,
                         M&& callback_missing = {}) const noexcept requires ordered_core_k {
        peek_first_(visible_from_(entries_.lower_bound(key), published_stamp_()), callback_found,
                    callback_missing);
        return status_t::success_k;
    }

    template <typename F, typename M = no_op<>>
    status_t upper_bound(identifier_t const& key, F&& callback_found,
                         M&& callback_missing = {}) const noexcept requires ordered_core_k {
        peek_first_(visible_from_(entries_.upper_bound(key), published_stamp_()), callback_found,
                    callback_missing);
        return status_t::success_k;
    }

    // From one descent: the first visible element at or after `key` to
    // `first`, and, when `first` answers true, the visible element after it to
    // `second`. Either is skipped when there is none.
    template <typename First, typename Second>
    void lower_bound_and_next(identifier_t const& key, First&& first,
                              Second&& second) const noexcept requires ordered_core_k {
        visible_cursor_t cursor = visible_from_(entries_.lower_bound(key), published_stamp_());
        if (cursor.exhausted() || !first(cursor.standing()->payload))
            return;
        cursor.advance();
        if (!cursor.exhausted())
            second(cursor.standing()->payload);
    }

    template <typename F, typename M = no_op<>>
    status_t smallest(F&& callback_found,
                      M&& callback_missing = {}) const noexcept requires ordered_core_k {
        peek_first_(visible_keys(), callback_found, callback_missing);
        return status_t::success_k;
    }

    // Refused while any snapshot is held on the clock: some reader (a
    // transaction, staged or not) may still look at these versions.
    status_t clear() noexcept {
        if (clock_->open_snapshots() != 0)
            return status_t::operation_not_permitted_k;
        entries_.clear();
        live_count_ = 0;
        keys_count_ = 0;
        forget_listings_();
        set_aside_ = set_aside_vector_t(vector_allocator_<released_t>());
        held_back_ = 0;
        ++held_back_changes_;
        front_ = {};
        return status_t::success_k;
    }

    /* ---- direct writes: one version under a commit stamp of its own ------ */

    status_t upsert(value_t&& element) noexcept {
        generation_t stamped = 0;
        return upsert_stamped_(std::move(element), stamped);
    }

    // As `upsert`, also answering the commit stamp the write drew (0 when it
    // drew none), for a wrapper that waits for that stamp after unlocking.
    status_t upsert_stamped_(value_t&& element, generation_t& stamped) noexcept {
        expected<identifier_t> key = copy_safely(identifier_of(element));
        if (!key)
            return status_t::out_of_memory_heap_k;
        generation_t drawn = 0;
        return publish_directly_(*key, versioned_t(std::move(element)), drawn, stamped);
    }

    // The batch lands as one unit: one private transaction, one commit stamp.
    template <typename Iterator>
    status_t upsert(Iterator first, Iterator last) noexcept {
        return commit_each_(first, last,
                            [](transaction_t& transaction, value_t&& element) noexcept {
                                return transaction.upsert(std::move(element));
                            });
    }

    template <typename I, typename X = no_op<>>
    status_t insert_if_missing(value_t&& element, I&& callback_inserted,
                               X&& callback_existing = {}) noexcept {
        if (versioned_t const* readable =
                readable_version_(identifier_of(element), published_stamp_())) {
            callback_existing(readable->payload);
            return status_t::success_k;
        }
        expected<identifier_t> key = copy_safely(identifier_of(element));
        if (!key)
            return status_t::out_of_memory_heap_k;
        generation_t drawn = 0, stamped = 0;
        // The newest version of its key: pruning keeps it, and at a level that
        // does not wait its stamp may still be unpublished, so it is found by
        // its generation rather than read at the published stamp.
        return publish_directly_(*key, versioned_t(std::move(element)), drawn, stamped,
                                 [&]() noexcept {
                                     if (versioned_t const* stored = dated_version_(*key, drawn))
                                         callback_inserted(stored->payload);
                                 });
    }

    template <typename F = no_op<>, typename M = no_op<>>
    status_t erase(identifier_t const& key, F&& callback_found = {},
                   M&& callback_missing = {}) noexcept {
        versioned_t const* readable = readable_version_(key, published_stamp_());
        if (!readable) {
            callback_missing();
            return status_t::key_not_found_k;
        }
        // An element `callback_found` refuses (`offer`) stays readable.
        status_t const taken = offer(callback_found, readable->payload);
        if (failed(taken))
            return taken;
        expected<identifier_t> named = copy_safely(key);
        if (!named)
            return status_t::out_of_memory_heap_k;
        expected<identifier_t> payload = copy_safely(key);
        if (!payload)
            return status_t::out_of_memory_heap_k;
        generation_t drawn = 0, stamped = 0;
        return publish_directly_(*named, tombstone_of_(std::move(*payload)), drawn, stamped);
    }

    // The keys it steps over on its way to the smallest readable one are
    // mostly gone for good (popped before, their tombstones kept for a
    // snapshot): it moves the front past them, so that the next pop, and
    // every read of the smallest key, starts after them instead of walking
    // them all again.
    template <typename F = no_op<>, typename M = no_op<>>
    status_t pop_smallest(F&& callback_found = {},
                          M&& callback_missing = {}) noexcept requires ordered_core_k {
        visible_cursor_t first(*this, first_possibly_readable_(), published_stamp_());
        entry_iterator_t last_gone = entries_.end();
        bool all_gone = true;
        for (; !first.exhausted() && !first.standing(); first.step_()) {
            all_gone = all_gone && gone_for_good_(first);
            if (all_gone)
                last_gone = first.position_;
        }
        // Copied before the erasure, which may move or free the node.
        std::optional<expected<identifier_t>> front;
        if (!all_gone || first.exhausted()) {
            if (last_gone != entries_.end())
                front.emplace(copy_safely(identifier_of(*last_gone)));
        }
        if (first.exhausted()) {
            move_front_(front);
            callback_missing();
            return status_t::key_not_found_k;
        }
        expected<identifier_t> key = copy_safely(identifier_of(first.standing()->payload));
        if (!key)
            return status_t::out_of_memory_heap_k;
        status_t const popped = erase(*key, callback_found, callback_missing);
        // A refused pop keeps nothing it made, not even a front.
        if (failed(popped))
            return popped;
        if (all_gone)
            front.emplace(std::move(key));
        move_front_(front);
        return popped;
    }

    /* ---- window erase outside transactions: one publication, one stamp ---- */

    template <typename C = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         C&& = {}) noexcept requires ordered_core_k {
        generation_t const stamp = published_stamp_();
        return tombstone_walked_(
            [&](auto&& visit) noexcept { range_at_(lower, upper, stamp, visit); });
    }

    template <typename C = no_op<>>
    status_t erase_from(identifier_t const& lower, C&& = {}) noexcept requires ordered_core_k {
        generation_t const stamp = published_stamp_();
        return tombstone_walked_(
            [&](auto&& visit) noexcept { range_from_at_(lower, stamp, visit); });
    }

    template <typename C = no_op<>>
    status_t erase_up_to(identifier_t const& upper, C&& = {}) noexcept requires ordered_core_k {
        generation_t const stamp = published_stamp_();
        return tombstone_walked_(
            [&](auto&& visit) noexcept { range_up_to_at_(upper, stamp, visit); });
    }

    /* ---- versions that snapshots held back ------------------------------- */

    // Whether some key's versions wait for the low-water mark to pass them,
    // or values set aside wait to be destroyed.
    bool holds_back_versions() const noexcept { return held_back_ != 0; }

    // When a pruning of held-back keys would do something, for a wrapper
    // that lends prunings to the stores sharing its clock and reads this
    // without their locks: what the first listing of each list waits for
    // (the mark to reach `held_until`, and the writes the clock counts to
    // reach `writes_until`, 0 for a key never left to its own writers) and
    // `listed_at`, the bound on the stamps drawn when it was listed, which
    // orders the listings of every store on one clock as the tickets order
    // one store's. `any_mark` tells that values set aside or keys waiting
    // for a listing wait, which any mark lets go. The store's own turns are
    // left out: they count only its own writes, which the clock counts too,
    // so its writes pass a while no later. `held_back_changes` moves
    // whenever this may have changed, and only then: a wrapper that
    // publishes it looks again only when it has moved.
    struct held_back_front_t {
        // 0 when the list is empty.
        generation_t held_until = 0;
        generation_t writes_until = 0;
        generation_t listed_at = 0;

        friend bool operator==(held_back_front_t const&, held_back_front_t const&) = default;
    };
    struct held_back_fronts_t {
        std::array<held_back_front_t, listing_lists_k> lists{};
        bool any_mark = false;

        friend bool operator==(held_back_fronts_t const&, held_back_fronts_t const&) = default;
    };

    held_back_fronts_t held_back_fronts() const noexcept {
        held_back_fronts_t fronts;
        if (held_back_ == 0) [[likely]]
            return fronts;
        fronts.any_mark = held_back_any_mark();
        for (std::size_t i = 0; i != listing_lists_k; ++i)
            fronts.lists[i] = held_back_front(i);
        return fronts;
    }

    // The same piece by piece, for a wrapper that publishes each on its own.
    held_back_front_t held_back_front(std::size_t list) const noexcept {
        if (listings_[list].empty())
            return {};
        held_back_t const& first = listings_[list].front();
        return {first.held_until, first.own_writes_until, first.stamped_before};
    }
    bool held_back_any_mark() const noexcept {
        return (held_back_ & (set_aside_bit_k | unlisted_bit_k)) != 0;
    }
    // A bit for each list that may hold a listing; the others hold none.
    std::uint32_t held_back_lists() const noexcept { return held_back_ & list_bits_k; }

    std::uint64_t held_back_changes() const noexcept { return held_back_changes_; }

    // Whether a pruner's turns count toward the while a held-back key is
    // left to its own writers: a store's own writes count them; a wrapper
    // that lends prunings to stores sharing one clock need not, the clock
    // counting every write for all of them.
    enum class turns_t : std::uint8_t {
        counted_k = 0,
        not_counted_k = 1,
    };

    // Prunes up to `budget` of the keys that snapshots held back and that the
    // mark has passed since, oldest first, and destroys up to `budget` of the
    // values such prunings set aside. Every write does so on its own; a
    // wrapper may also call it, under the store's exclusive lock.
    void prune_held_back(std::size_t budget) noexcept { (void)prune_held_back(budget, budget); }

    // As above, destroying up to `releases` of the values set aside;
    // answers how many held-back keys it came to (those pruned, and those
    // left to their own writers again).
    std::size_t prune_held_back(std::size_t budget, std::size_t releases,
                                turns_t turns = turns_t::counted_k) noexcept {
        if (holds_back_versions()) [[unlikely]]
            return prune_held_back_slowly_(budget, releases, turns);
        return 0;
    }

    // Values that prunings of held-back keys took out of the store and that
    // wait to be destroyed, for tests; and how many such values were
    // destroyed since the store was made, for a wrapper that shares one
    // write's budget among the stores it writes.
    std::size_t set_aside_count() const noexcept { return set_aside_.size(); }
    std::uint64_t set_aside_released() const noexcept { return released_; }

    /* ---- diagnostics ---------------------------------------------------- */

    // Every version of every key, and the number of keys among them, for
    // validators and tests.
    dated_entries_t const& entries() const noexcept { return entries_; }
    std::size_t keys_count() const noexcept { return keys_count_; }

    // The keys still listed as held back, with the stamps they wait for;
    // those waiting for memory to be listed, with stamp 1: any mark will do.
    template <typename V>
    void for_each_held_back(V&& visit) const noexcept {
        for (listings_t const& listings : listings_)
            listings.for_each(
                [&](held_back_t const& listed) noexcept { visit(listed.key, listed.held_until); });
        for (std::size_t i = 0; i != unlisted_count_; ++i)
            visit(unlisted_[i], generation_t{1});
    }

    // The version of the key that a reader at `snapshot` reads, or null.
    versioned_t const* readable_version_(identifier_t const& key,
                                         generation_t snapshot) const noexcept {
        versioned_t const* visible = visible_version_(key, snapshot);
        return visible && !visible->erased() ? visible : nullptr;
    }

    /* ---- the cursor over the keys readable at one snapshot ----------------- */

    // Stands on one key run at a time: `standing_` is the run's version that the
    // snapshot sees when that version holds a value, null otherwise. Valid only
    // while the store does not change.
    class visible_cursor_t {
      public:
        visible_cursor_t(snapshot_store const& store, entry_iterator_t position,
                         generation_t snapshot) noexcept
            : store_(&store), position_(position), run_end_(position), snapshot_(snapshot) {
            settle_();
        }

        bool exhausted() const noexcept { return position_ == store_->entries_.end(); }
        generation_t snapshot() const noexcept { return snapshot_; }
        versioned_t const* standing() const noexcept { return standing_; }
        // The key of the run the cursor stands on; the cursor must not be exhausted.
        identifier_t const& key() const noexcept { return identifier_of(*position_); }

        template <typename F, typename M = no_op<>>
        void peek(F&& callback_found, M&& callback_missing = {}) const noexcept {
            if (standing_)
                callback_found(standing_->payload);
            else
                callback_missing();
        }

        void advance() noexcept {
            step_();
            seek_readable_();
        }

      private:
        friend class snapshot_store;

        void settle_() noexcept {
            standing_ = nullptr;
            run_end_ = position_;
            auto const end = store_->entries_.end();
            if (position_ == end)
                return;
            versioned_t const* best = nullptr;
            auto const less = store_->entries_.key_comp();
            for (; run_end_ != end && !less.per_key_compare(*position_, *run_end_); ++run_end_)
                if (seen_at_(*run_end_, snapshot_) &&
                    (!best || stamp_of_(*run_end_) > stamp_of_(*best)))
                    best = &*run_end_;
            if (best && !best->erased())
                standing_ = best;
        }

        void step_() noexcept {
            position_ = run_end_;
            settle_();
        }

        void seek_readable_() noexcept {
            while (!exhausted() && !standing_)
                step_();
        }

        snapshot_store const* store_;
        entry_iterator_t position_;
        entry_iterator_t run_end_;
        versioned_t const* standing_ = nullptr;
        generation_t snapshot_;
    };

    /* ---- a batch of versions published under one stamp ---------------------- */

    // Stages versions into the store, invisible, and publishes them all under
    // one commit stamp, or withdraws them. Lives within one call that holds the
    // store's lock exclusively.
    class publication_t {
      public:
        publication_t(publication_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)),
              staged_identifiers_(std::move(other.staged_identifiers_)),
              generation_(other.generation_) {}
        publication_t(publication_t const&) = delete;
        publication_t& operator=(publication_t const&) = delete;
        publication_t& operator=(publication_t&&) = delete;

        ~publication_t() noexcept { rollback(); }

        status_t reserve(std::size_t count) noexcept {
            if (!store_)
                return status_t::operation_not_permitted_k;
            return staged_identifiers_.reserve(count);
        }

        status_t erase(identifier_t const& key) noexcept {
            if (!store_)
                return status_t::operation_not_permitted_k;
            expected<identifier_t> payload = copy_safely(key);
            if (!payload)
                return status_t::out_of_memory_heap_k;
            expected<identifier_t> named = copy_safely(key);
            if (!named)
                return status_t::out_of_memory_heap_k;
            return stage_(std::move(*named), tombstone_of_(std::move(*payload)));
        }

        status_t publish() noexcept {
            if (!store_)
                return status_t::operation_not_permitted_k;
            if (staged_identifiers_.empty())
                return status_t::success_k;
            store_->stamp_as_one_commit_(staged_identifiers_.data(), staged_identifiers_.size(),
                                         generation_);
            store_->prune_each_(staged_identifiers_.data(), staged_identifiers_.size());
            staged_identifiers_.clear();
            generation_ = store_->next_generation_();
            return status_t::success_k;
        }

        void rollback() noexcept {
            if (!store_)
                return;
            for (identifier_t const& key : staged_identifiers_)
                store_->drop_version_(key, generation_);
            staged_identifiers_.clear();
        }

      private:
        friend class snapshot_store;

        explicit publication_t(snapshot_store& store) noexcept
            : store_(&store),
              staged_identifiers_(allocator_for_t<identifier_t>(store.entries_.get_allocator())),
              generation_(store.next_generation_()) {}

        status_t stage_(identifier_t&& key, versioned_t&& version) noexcept {
            if (failed(staged_identifiers_.reserve(staged_identifiers_.size() + 1)))
                return status_t::out_of_memory_heap_k;
            version.generation = generation_;
            if (failed(store_->install_(std::move(version))))
                return status_t::out_of_memory_heap_k;
            return staged_identifiers_.push_back(assume_reserved_t{}, std::move(key));
        }

        snapshot_store* store_;
        changed_identifiers_vector_t staged_identifiers_;
        generation_t generation_;
    };

    /* ---- transactions ------------------------------------------------------ */

    class transaction_t {
      public:
        enum class read_set_t : std::uint8_t {
            names_every_key_k = 0,   // every read is named in `accesses_`
            covers_everything_k = 1, // a read covered the whole key space
            unrecorded_k = 2,        // recording some read failed
        };

        // The generation is drawn before the snapshot is taken.
        explicit transaction_t(snapshot_store& store) noexcept
            : store_(&store), changes_(store.build_changes_()),
              accesses_(store.vector_allocator_<accessed_identifier_t>()),
              changed_identifiers_(store.vector_allocator_<identifier_t>()),
              generation_(store.next_generation_()) {
            snapshot_ = store.clock_->take_snapshot(lease_);
        }

        // No lease: the partitioned store holds one for all its partitions.
        transaction_t(snapshot_store& store, generation_t snapshot,
                      generation_t generation) noexcept
            : store_(&store), changes_(store.build_changes_()),
              accesses_(store.vector_allocator_<accessed_identifier_t>()),
              changed_identifiers_(store.vector_allocator_<identifier_t>()),
              generation_(generation), snapshot_(snapshot) {}

        transaction_t(transaction_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), changes_(std::move(other.changes_)),
              accesses_(std::move(other.accesses_)),
              read_set_(std::exchange(other.read_set_, read_set_t::names_every_key_k)),
              changed_identifiers_(std::move(other.changed_identifiers_)),
              generation_(other.generation_), lease_(std::move(other.lease_)),
              snapshot_(other.snapshot_),
              staging_(std::exchange(other.staging_, staging_t::pending_k)),
              generation_published_(other.generation_published_) {}

        transaction_t(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t&&) = delete;

        // A transaction still staged withdraws its versions: the caller holds
        // the store's lock exclusively then.
        ~transaction_t() noexcept { unwind_(); }

        snapshot_store& store_ref() const noexcept { return *store_; }
        generation_t snapshot() const noexcept { return snapshot_; }
        generation_t generation() const noexcept { return generation_; }
        staging_t staging() const noexcept { return staging_; }
        read_set_t read_set() const noexcept { return read_set_; }
        accesses_vector_t const& accesses() const noexcept { return accesses_; }

        /* -- point reads, writes and watches -- */

        // The lookup runs even when recording the read failed; the caller then
        // discards what the callbacks produced.
        template <typename F, typename M = no_op<>>
        status_t find(identifier_t const& key, F&& callback_found,
                      M&& callback_missing = {}) const noexcept {
            status_t recorded = status_t::success_k;
            if constexpr (records_reads_k)
                recorded = record_read_(key);
            if (versioned_t const* own = own_change_(key)) {
                if (own->erased())
                    callback_missing();
                else
                    callback_found(own->payload);
                return recorded;
            }
            store_->find_at_(key, snapshot_, callback_found, callback_missing);
            return recorded;
        }

        expected<bool> contains(identifier_t const& key) const noexcept {
            bool seen = false;
            status_t const recorded = find(key, [&](value_t const&) noexcept { seen = true; });
            if (failed(recorded))
                return recorded;
            return expected<bool>(seen);
        }

        // A staged transaction's change set is already in the store: a write
        // now could be neither published by commit nor kept by rollback.
        status_t upsert(value_t&& element) noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            expected<identifier_t> key = copy_safely(identifier_of(element));
            if (!key)
                return status_t::out_of_memory_heap_k;
            return stage_(std::move(*key), versioned_t(std::move(element)));
        }

        template <typename F = no_op<>, typename M = no_op<>>
        status_t erase(identifier_t const& key, F&& callback_found = {},
                       M&& callback_missing = {}) noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            bool seen = false;
            status_t const looked_up = find(
                key,
                [&](value_t const& element) noexcept {
                    seen = true;
                    callback_found(element);
                },
                callback_missing);
            if (failed(looked_up))
                return looked_up;
            if (!seen)
                return status_t::key_not_found_k;
            expected<identifier_t> named = copy_safely(key);
            if (!named)
                return status_t::out_of_memory_heap_k;
            expected<identifier_t> payload = copy_safely(key);
            if (!payload)
                return status_t::out_of_memory_heap_k;
            return stage_(std::move(*named), tombstone_of_(std::move(*payload)));
        }

        // Validation treats a watched key exactly like a recorded read, at
        // every level.
        status_t watch(identifier_t const& key) noexcept {
            expected<identifier_t> copy = copy_safely(key);
            if (!copy)
                return copy.status();
            return accesses_.push_back(accessed_identifier_t{std::move(*copy), access_t::read_k});
        }

        /* -- the whole view -- */

        // Ordered stores walk the view in ascending key order; hashed stores
        // hand out the transaction's own writes first, then the committed keys
        // it has not written.
        template <typename V>
        status_t for_each(V&& visitor) const noexcept {
            if constexpr (records_reads_k)
                record_whole_keyspace_read_();
            if constexpr (ordered_core_k) {
                merge_all_([&](versioned_t const& version) noexcept {
                    if (!version.erased())
                        visitor(version.payload);
                    return false;
                });
            } else {
                for (versioned_t const& own : changes_)
                    if (!own.erased())
                        visitor(own.payload);
                store_->for_each_at_(snapshot_, [&](value_t const& element) noexcept {
                    if (!own_change_(identifier_of(element)))
                        visitor(element);
                });
            }
            return status_t::success_k;
        }

        /* -- ordered walks and seeks -- */

        template <typename V>
        status_t range(identifier_t const& lower, identifier_t const& upper,
                       V&& visitor) const noexcept requires ordered_core_k {
            status_t recorded = status_t::success_k;
            if constexpr (records_reads_k)
                recorded = record_window_read_(lower, upper, access_t::none_k);
            merge_from_(lower, bounded_walk_(upper, visitor));
            return recorded;
        }

        template <typename V>
        status_t range_from(identifier_t const& lower,
                            V&& visitor) const noexcept requires ordered_core_k {
            status_t recorded = status_t::success_k;
            if constexpr (records_reads_k)
                recorded = record_window_read_(lower, lower, access_t::to_the_highest_k);
            merge_from_(lower, [&](versioned_t const& version) noexcept {
                if (!version.erased())
                    visitor(version.payload);
                return false;
            });
            return recorded;
        }

        template <typename V>
        status_t range_up_to(identifier_t const& upper,
                             V&& visitor) const noexcept requires ordered_core_k {
            status_t recorded = status_t::success_k;
            if constexpr (records_reads_k)
                recorded = record_window_read_(upper, upper, access_t::from_the_lowest_k);
            merge_all_(bounded_walk_(upper, visitor));
            return recorded;
        }

        // The seeks hand the found element to `callback_found`; at the
        // serializable levels they record the gap they crossed (from their
        // argument, included, up to the key found) and the key found, or an
        // open-ended window when nothing was found.
        template <typename F, typename M = no_op<>>
        status_t lower_bound(identifier_t const& key, F&& callback_found,
                             M&& callback_missing = {}) const noexcept requires ordered_core_k {
            return seek_(changes_.lower_bound(key), store_->visible_at_(key, snapshot_), key,
                         callback_found, callback_missing);
        }

        template <typename F, typename M = no_op<>>
        status_t upper_bound(identifier_t const& key, F&& callback_found,
                             M&& callback_missing = {}) const noexcept requires ordered_core_k {
            return seek_(changes_.upper_bound(key),
                         store_->visible_from_(store_->entries_.upper_bound(key), snapshot_), key,
                         callback_found, callback_missing);
        }

        template <typename F, typename M = no_op<>>
        status_t smallest(F&& callback_found,
                          M&& callback_missing = {}) const noexcept requires ordered_core_k {
            status_t recorded = status_t::success_k;
            bool found = false;
            bounded_(
                changes_.begin(), store_->visible_from_(store_->entries_.begin(), snapshot_),
                [&](value_t const& element) noexcept {
                    found = true;
                    if constexpr (records_reads_k) {
                        identifier_t const& at = identifier_of(element);
                        recorded = first_failure(
                            recorded, record_window_read_(at, at, access_t::from_the_lowest_k));
                        recorded = first_failure(recorded, record_read_(at));
                    }
                    callback_found(element);
                },
                callback_missing);
            if constexpr (records_reads_k)
                if (!found)
                    recorded = first_failure(recorded, record_whole_keyspace_read_());
            return recorded;
        }

        /* -- window erase: gather the window's keys, then erase each -- */

        template <typename C = no_op<>>
        status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                             C&& callback = {}) noexcept requires ordered_core_k {
            return erase_walked_(
                [&](auto&& gather) noexcept { return range(lower, upper, gather); }, callback);
        }

        template <typename C = no_op<>>
        status_t erase_from(identifier_t const& lower,
                            C&& callback = {}) noexcept requires ordered_core_k {
            return erase_walked_([&](auto&& gather) noexcept { return range_from(lower, gather); },
                                 callback);
        }

        template <typename C = no_op<>>
        status_t erase_up_to(identifier_t const& upper,
                             C&& callback = {}) noexcept requires ordered_core_k {
            return erase_walked_([&](auto&& gather) noexcept { return range_up_to(upper, gather); },
                                 callback);
        }

        /* -- validation, stage, commit, rollback, reset -- */

        status_t stage() noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            std::size_t const count = changed_identifiers_.size();
            if constexpr (!ordered_core_k)
                for (versioned_t const& change : changes_)
                    store_->prefetch_home_(identifier_of(change));
            if (failed(store_->prepare_entries_(count)))
                return status_t::out_of_memory_heap_k;
            status_t const validated = validate_accesses_();
            if (failed(validated))
                return validated;
            if constexpr (ordered_core_k) {
                if (failed(install_changes_()))
                    return status_t::out_of_memory_heap_k;
            } else {
                // The table has room for every change: none can fail now.
                for (versioned_t& change : changes_)
                    store_->insert_version_(std::move(change));
            }
            changes_.clear();
            staging_ = staging_t::staged_k;
            return status_t::success_k;
        }

        status_t commit() noexcept {
            status_t const permitted = validate_for_commit();
            if (failed(permitted))
                return permitted;
            renew_snapshot_after(publish_stamped());
            prune_committed();
            return status_t::success_k;
        }

        // Cannot fail. Draws a stamp on the store's own clock, publishes the
        // staged versions under it and ends it; answers the stamp.
        generation_t publish_stamped() noexcept {
            snapshot_clock_t& clock = *store_->clock_;
            snapshot_clock_t::commit_in_flight_t in_flight;
            clock.begin_commit(in_flight);
            publish_under(static_cast<commit_stamp_t>(in_flight.stamp()));
            clock.end_commit(in_flight);
            return in_flight.stamp();
        }

        // After a publication under `stamp`: once it is published, the
        // transaction reads from a snapshot that shows it. Needs no store lock.
        void renew_snapshot_after(generation_t stamp) noexcept {
            snapshot_clock_t& clock = *store_->clock_;
            clock.await_published(stamp);
            snapshot_ = clock.take_snapshot(lease_);
        }

        status_t validate_for_commit() const noexcept {
            if (staging_ != staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            return validate_accesses_();
        }

        // The generation that named the published versions is retired with
        // them: the next write draws a fresh one, so that writing again after
        // a commit stages new versions rather than overwriting published ones.
        void publish_under(commit_stamp_t stamp) noexcept {
            store_->stamp_under_(changed_identifiers_.data(), changed_identifiers_.size(),
                                 generation_, stamp);
            staging_ = staging_t::pending_k;
            generation_published_ = true;
        }

        void prune_committed() noexcept {
            store_->prune_each_(changed_identifiers_.data(), changed_identifiers_.size());
            changed_identifiers_.clear();
        }

        // The keys written, until `prune_committed` forgets them: a commit
        // over several stores that share a clock counts them there.
        std::size_t written_count() const noexcept { return changed_identifiers_.size(); }

        void adopt_snapshot(generation_t snapshot) noexcept { snapshot_ = snapshot; }

        // All or nothing as far as memory goes: the change set first makes room
        // for every staged version, so that none is taken out of the store
        // without a place to go. A refusal leaves the transaction staged.
        status_t rollback() noexcept {
            if (staging_ != staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            generation_t const resumed = store_->next_generation_();
            if (failed(make_room_for_changes_(resumed)))
                return status_t::out_of_memory_heap_k;
            status_t result = status_t::success_k;
            for (identifier_t const& key : changed_identifiers_) {
                versioned_t taken;
                if (store_->recover_version_(key, generation_, taken)) {
                    taken.generation = resumed;
                    if (failed(storage_t::upsert(changes_, std::move(taken))))
                        result = status_t::out_of_memory_heap_k;
                    continue;
                }
                // Taken back at an earlier listing of the key, or never staged.
                if (drop_placeholder_(key))
                    result = status_t::consistency_k;
            }
            staging_ = staging_t::pending_k;
            generation_ = resumed;
            return result;
        }

        status_t reset() noexcept {
            if (!store_)
                return status_t::success_k;
            return reset_at(store_->clock_->take_snapshot(lease_));
        }

        status_t reset_at(generation_t snapshot) noexcept {
            if (!store_)
                return status_t::success_k;
            if (staging_ == staging_t::staged_k)
                unstage_(changed_identifiers_.size());
            accesses_.clear();
            changes_.clear();
            changed_identifiers_.clear();
            read_set_ = read_set_t::names_every_key_k;
            staging_ = staging_t::pending_k;
            generation_ = store_->next_generation_();
            generation_published_ = false;
            snapshot_ = snapshot;
            return status_t::success_k;
        }

        /* -- recording, for the partitioned walks as well -- */

        status_t record_read_(identifier_t const& key) const noexcept {
            expected<identifier_t> copy = copy_safely(key);
            if (!copy)
                return unrecorded_(copy.status());
            if (failed(
                    accesses_.push_back(accessed_identifier_t{std::move(*copy), access_t::read_k})))
                return unrecorded_(status_t::out_of_memory_heap_k);
            return status_t::success_k;
        }

        // A window is recorded whole or not at all.
        status_t record_window_read_(identifier_t const& lower, identifier_t const& upper,
                                     access_t ends) const noexcept {
            expected<identifier_t> lower_copy = copy_safely(lower);
            if (!lower_copy)
                return unrecorded_(lower_copy.status());
            expected<identifier_t> upper_copy = copy_safely(upper);
            if (!upper_copy)
                return unrecorded_(upper_copy.status());
            if (failed(accesses_.reserve(accesses_.size() + 2)))
                return unrecorded_(status_t::out_of_memory_heap_k);
            access_t const opening = holds(ends, access_t::from_the_lowest_k)
                                         ? access_t::opens_k | access_t::from_the_lowest_k
                                         : access_t::opens_k;
            access_t const closing = holds(ends, access_t::to_the_highest_k)
                                         ? access_t::closes_k | access_t::to_the_highest_k
                                         : access_t::closes_k;
            accesses_.push_back(assume_reserved_t{},
                                accessed_identifier_t{std::move(*lower_copy), opening});
            accesses_.push_back(assume_reserved_t{},
                                accessed_identifier_t{std::move(*upper_copy), closing});
            return status_t::success_k;
        }

        status_t record_whole_keyspace_read_() const noexcept {
            read_set_ = read_set_t::covers_everything_k;
            return status_t::success_k;
        }

      private:
        friend class snapshot_store;

        // Precedence when several conflicts hold at once. Before any key is
        // looked at: a read of the whole key space (phantom), then a read set
        // that could not be recorded (read conflict). Then every written key
        // (write conflict), then the recorded accesses in the order they were
        // made, the first one that changed deciding between a read conflict and
        // a phantom. The transaction's own staged versions never count: they
        // carry `uncommitted_k`.
        status_t validate_accesses_() const noexcept {
            if (store_->latest_stamp_() == snapshot_)
                return status_t::success_k;
            if (read_set_ == read_set_t::covers_everything_k)
                return status_t::phantom_conflict_k;
            if (read_set_ == read_set_t::unrecorded_k)
                return status_t::read_conflict_k;
            for (identifier_t const& key : changed_identifiers_)
                if (store_->key_changed_since_(key, snapshot_))
                    return status_t::write_conflict_k;
            for (std::size_t i = 0; i < accesses_.size(); ++i) {
                accessed_identifier_t const& access = accesses_[i];
                if (holds(access.access, access_t::read_k)) {
                    if (store_->key_changed_since_(access.identifier, snapshot_))
                        return status_t::read_conflict_k;
                    continue;
                }
                if constexpr (ordered_core_k) {
                    if (holds(access.access, access_t::opens_k) && i + 1 < accesses_.size()) {
                        accessed_identifier_t const& closing = accesses_[i + 1];
                        if (store_->range_changed_since_(access.identifier, closing.identifier,
                                                         snapshot_, access.access | closing.access))
                            return status_t::phantom_conflict_k;
                        ++i;
                    }
                }
            }
            return status_t::success_k;
        }

        status_t unrecorded_(status_t failure) const noexcept {
            read_set_ = read_set_t::unrecorded_k;
            return failure;
        }

        // A write lands in both the change set and the list of changed keys,
        // or in neither.
        status_t stage_(identifier_t&& key, versioned_t&& version) noexcept {
            if (failed(changed_identifiers_.reserve(changed_identifiers_.size() + 1)))
                return status_t::out_of_memory_heap_k;
            if (generation_published_) {
                generation_ = store_->next_generation_();
                generation_published_ = false;
            }
            version.generation = generation_;
            if (failed(storage_t::upsert(changes_, std::move(version))))
                return status_t::out_of_memory_heap_k;
            return changed_identifiers_.push_back(assume_reserved_t{}, std::move(key));
        }

        versioned_t const* own_change_(identifier_t const& key) const noexcept {
            auto const found = changes_.find(key);
            return found == changes_.end() ? nullptr : &*found;
        }

        // A tree makes a node per version: placeholders take every allocation
        // first, so that the changes then fill them in place and the change
        // set stays whole until nothing can fail. The first placeholders'
        // nodes are kept to be filled without another descent.
        status_t install_changes_() noexcept requires ordered_core_k {
            using node_t = typename dated_entries_t::node_t;
            constexpr std::size_t remembered_k = 16;
            node_t* placed[remembered_k];
            std::size_t made = 0;
            for (versioned_t const& change : changes_) {
                expected<identifier_t> key = copy_safely(identifier_of(change));
                node_t* const node =
                    key ? store_->place_version_(versioned_t(value_t(std::move(*key)), generation_,
                                                             presence_t::present_k,
                                                             commit_stamp_t::uncommitted_k))
                        : nullptr;
                if (!node) {
                    withdraw_placeholders_(made);
                    return status_t::out_of_memory_heap_k;
                }
                if (made < remembered_k)
                    placed[made] = node;
                ++made;
            }
            std::size_t filled = 0;
            for (versioned_t& change : changes_) {
                if (filled < remembered_k)
                    placed[filled]->fruit = std::move(change);
                else
                    storage_t::upsert(store_->entries_, std::move(change));
                ++filled;
            }
            return status_t::success_k;
        }

        void withdraw_placeholders_(std::size_t made) noexcept {
            for (versioned_t const& change : changes_) {
                if (made-- == 0)
                    return;
                store_->drop_version_(identifier_of(change), generation_);
            }
        }

        void unstage_(std::size_t processed) noexcept {
            for (std::size_t i = 0; i != processed; ++i)
                store_->drop_version_(changed_identifiers_[i], generation_);
        }

        // Hashed: room for every change without growing. Ordered: one marked
        // placeholder per changed key, filled in place when its version comes
        // back; on a refusal the placeholders made so far are removed again.
        status_t make_room_for_changes_(generation_t resumed) noexcept {
            if constexpr (!ordered_core_k) {
                return storage_t::prepare(changes_, changed_identifiers_.size());
            } else {
                for (identifier_t const& key : changed_identifiers_) {
                    expected<identifier_t> copy = copy_safely(key);
                    if (copy &&
                        succeeded(storage_t::upsert(
                            changes_, versioned_t(value_t(std::move(*copy)), resumed,
                                                  presence_t::present_k, placeholder_stamp_k))))
                        continue;
                    changes_.clear();
                    return status_t::out_of_memory_heap_k;
                }
                return status_t::success_k;
            }
        }

        // Whether the key still held an unfilled placeholder, now removed.
        bool drop_placeholder_(identifier_t const& key) noexcept {
            auto const found = changes_.find(key);
            if (found == changes_.end())
                return true;
            if (found->committed != placeholder_stamp_k)
                return false;
            changes_.erase(key);
            return true;
        }

        template <typename V>
        auto bounded_walk_(identifier_t const& upper, V& visitor) const noexcept {
            return [this, &upper, &visitor](versioned_t const& version) noexcept {
                if (!store_->key_less_(version, upper))
                    return true;
                if (!version.erased())
                    visitor(version.payload);
                return false;
            };
        }

        // Merges the write set from `own` on with the committed keys from the
        // cursor on, in ascending key order, the transaction's version
        // shadowing a committed one of the same key; own tombstones are
        // offered too. A step answering true stops the merge.
        template <typename S>
        void merge_(own_iterator_t own, visible_cursor_t committed, S&& step) const noexcept {
            auto const own_end = changes_.end();
            while (own != own_end || !committed.exhausted()) {
                if (committed.exhausted() ||
                    (own != own_end && !store_->key_less_(*committed.standing(), *own))) {
                    if (!committed.exhausted() && !store_->key_less_(*own, *committed.standing()))
                        committed.advance();
                    if (step(*own))
                        return;
                    ++own;
                    continue;
                }
                if (step(*committed.standing()))
                    return;
                committed.advance();
            }
        }

        template <typename S>
        void merge_from_(identifier_t const& lower, S&& step) const noexcept {
            merge_(changes_.lower_bound(lower), store_->visible_at_(lower, snapshot_), step);
        }

        template <typename S>
        void merge_all_(S&& step) const noexcept {
            merge_(changes_.begin(), store_->visible_from_(store_->entries_.begin(), snapshot_),
                   step);
        }

        // The first element of the view from the two positions on.
        template <typename F, typename M>
        void bounded_(own_iterator_t own, visible_cursor_t committed, F&& callback_found,
                      M&& callback_missing) const noexcept {
            while (!committed.exhausted() && own_change_(committed.key()))
                committed.advance();
            auto const own_end = changes_.end();
            while (own != own_end && own->erased())
                ++own;
            if (own == own_end) {
                if (committed.exhausted())
                    callback_missing();
                else
                    callback_found(committed.standing()->payload);
                return;
            }
            if (!committed.exhausted() && store_->key_less_(*committed.standing(), *own))
                callback_found(committed.standing()->payload);
            else
                callback_found(own->payload);
        }

        template <typename F, typename M>
        status_t seek_(own_iterator_t own, visible_cursor_t committed, identifier_t const& from,
                       F& callback_found, M& callback_missing) const noexcept {
            status_t recorded = status_t::success_k;
            bool found = false;
            bounded_(
                own, committed,
                [&](value_t const& element) noexcept {
                    found = true;
                    if constexpr (records_reads_k) {
                        identifier_t const& at = identifier_of(element);
                        recorded = first_failure(recorded,
                                                 record_window_read_(from, at, access_t::none_k));
                        recorded = first_failure(recorded, record_read_(at));
                    }
                    callback_found(element);
                },
                callback_missing);
            if constexpr (records_reads_k)
                if (!found)
                    recorded = first_failure(
                        recorded, record_window_read_(from, from, access_t::to_the_highest_k));
            return recorded;
        }

        // Gathers first, so that the walk never runs over a changing write
        // set; a failed window recording does not fail the erase (it leaves
        // the read set unrecorded, which validation answers).
        template <typename W, typename C>
        status_t erase_walked_(W&& walk, C& callback) noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            status_t gathering = status_t::success_k;
            changed_identifiers_vector_t gathered(store_->vector_allocator_<identifier_t>());
            walk([&](value_t const& element) noexcept {
                if (failed(gathering))
                    return;
                expected<identifier_t> copy = copy_safely(identifier_of(element));
                if (!copy) {
                    gathering = copy.status();
                    return;
                }
                gathering = gathered.push_back(std::move(*copy));
            });
            if (failed(gathering))
                return gathering;
            for (identifier_t const& key : gathered) {
                status_t const erased = erase(key, callback);
                if (failed(erased))
                    return erased;
            }
            return status_t::success_k;
        }

        void unwind_() noexcept {
            if (!store_)
                return;
            if (staging_ == staging_t::staged_k)
                unstage_(changed_identifiers_.size());
            lease_.retire();
            staging_ = staging_t::pending_k;
            store_ = nullptr;
        }

        // Marks a change-set entry made by rollback that no version has
        // filled yet; no version of the store ever carries stamp 0.
        static constexpr commit_stamp_t placeholder_stamp_k = static_cast<commit_stamp_t>(0);

        snapshot_store* store_;
        changes_t changes_;
        mutable accesses_vector_t accesses_;
        mutable read_set_t read_set_ = read_set_t::names_every_key_k;
        changed_identifiers_vector_t changed_identifiers_;
        generation_t generation_;
        snapshot_clock_t::snapshot_lease_t lease_;
        generation_t snapshot_ = 0;
        staging_t staging_ = staging_t::pending_k;
        bool generation_published_ = false;
    };

  private:
    /* ---- construction ------------------------------------------------------ */

    static dated_entries_t build_entries_(comparator_t const& comparator,
                                          allocator_t const& allocator) noexcept {
        if constexpr (ordered_core_k)
            return dated_entries_t(typename versioning_t::versioned_comparator_t{comparator},
                                   typename dated_entries_t::allocator_t(allocator));
        else
            return dated_entries_t(typename storage_t::addressing_t{},
                                   typename storage_t::dated_equality_t{comparator}, allocator);
    }

    changes_t build_changes_() const noexcept {
        if constexpr (ordered_core_k)
            return changes_t(entries_.key_comp(),
                             typename changes_t::allocator_t(entries_.get_allocator()));
        else
            return changes_t(entries_.hasher(),
                             typename storage_t::equality_t{entries_.equals().equals},
                             entries_.get_allocator());
    }

    template <typename X>
    allocator_for_t<X> vector_allocator_() const noexcept {
        return allocator_for_t<X>(entries_.get_allocator());
    }

    template <std::size_t... I>
    static std::array<listings_t, listing_lists_k>
    build_listings_(allocator_for_t<held_back_t> const& allocator,
                    std::index_sequence<I...>) noexcept {
        return {{((void)I, listings_t(allocator))...}};
    }

    template <std::size_t... I>
    static std::array<listings_t, listing_lists_k>
    move_listings_(std::array<listings_t, listing_lists_k>& from,
                   std::index_sequence<I...>) noexcept {
        return {{listings_t(std::move(from[I]))...}};
    }

    void adopt_clock_of_(snapshot_store const& other) noexcept {
        if (other.clock_ == &other.owned_clock_) {
            owned_clock_.adopt(other.owned_clock_);
            clock_ = &owned_clock_;
        } else {
            clock_ = other.clock_;
        }
    }

    generation_t next_generation_() noexcept { return clock_->next_generation(); }
    generation_t published_stamp_() const noexcept { return clock_->published_stamp(); }
    generation_t drawn_stamp_() const noexcept { return clock_->drawn_stamp(); }

    // The greatest stamp drawn. Under the exclusive lock of a store with a
    // clock of its own no commit is in flight, so that is the published
    // stamp, read without the clock's lock; a shared clock may have commits
    // in flight on other partitions, whose versions count as changes.
    generation_t latest_stamp_() const noexcept {
        return clock_ == &owned_clock_ ? published_stamp_() : drawn_stamp_();
    }
    generation_t low_water_mark_() const noexcept { return clock_->low_water_mark(); }

    static versioned_t tombstone_of_(identifier_t&& key) noexcept {
        return versioned_t(value_t(std::move(key)), 0, presence_t::erased_k,
                           commit_stamp_t::uncommitted_k);
    }

    static generation_t stamp_of_(versioned_t const& version) noexcept {
        return static_cast<generation_t>(version.committed);
    }

    // Whether a reader at the snapshot can see the version; never a staged
    // one, as `uncommitted_k` is above every snapshot.
    static bool seen_at_(versioned_t const& version, generation_t snapshot) noexcept {
        return stamp_of_(version) <= snapshot;
    }

    /* ---- the versions of one key ----------------------------------------- */

    template <typename A, typename B>
    bool key_less_(A const& a, B const& b) const noexcept requires ordered_core_k {
        return entries_.key_comp().per_key_compare(a, b);
    }

    // Ordered: the key's run, oldest generation first. Hashed: the key's probe
    // run, in probe order.
    template <typename V>
    void visit_versions_(identifier_t const& key, V&& visitor) const noexcept {
        const_cast<snapshot_store&>(*this).visit_versions_(
            key, [&](versioned_t const& version) noexcept { visitor(version); });
    }

    template <typename V>
    void visit_versions_(identifier_t const& key, V&& visitor) noexcept {
        if constexpr (ordered_core_k) {
            for (auto* node = run_start_(key); node && !key_less_(key, node->fruit);
                 node = node->find_successor(node))
                visitor(node->fruit);
        } else {
            entries_.probe_to_visit(key, visitor);
        }
    }

    // The node of the key's oldest version, or null. A descent that stops at
    // the first version it meets, then a walk back along the key's run, costs
    // far less than a descent to a leaf for the lower bound.
    auto* run_start_(identifier_t const& key) const noexcept requires ordered_core_k {
        using node_t = typename dated_entries_t::node_t;
        node_t* node = node_t::find(entries_.root(), key, entries_.key_comp());
        if (!node)
            return node;
        for (node_t* before = predecessor_(node); before && !key_less_(before->fruit, key);
             before = predecessor_(before))
            node = before;
        return node;
    }

    // Hashed stores have no run to find up front: their visits probe.
    auto run_start_or_null_(identifier_t const& key) const noexcept {
        if constexpr (ordered_core_k)
            return run_start_(key);
        else
            return nullptr;
    }

    template <typename N, typename V>
    void visit_run_from_(N start, identifier_t const& key, V&& visitor) noexcept {
        if constexpr (ordered_core_k) {
            for (auto* node = start; node && !key_less_(key, node->fruit);
                 node = node->find_successor(node))
                visitor(node->fruit);
        } else {
            visit_versions_(key, visitor);
        }
    }

    template <typename N>
    static N* predecessor_(N* node) noexcept {
        if (node->left) {
            node = node->left;
            while (node->right)
                node = node->right;
            return node;
        }
        N* parent = node->parent;
        while (parent && node == parent->left) {
            node = parent;
            parent = parent->parent;
        }
        return parent;
    }

    // While every key has a single version, which is the normal state with no
    // transaction open, a point lookup may stop at the first version of its
    // key instead of walking the key's whole run (a tree's descent to a leaf,
    // a hash table's probe run to its first free slot).
    bool single_versions_() const noexcept { return entries_.size() == keys_count_; }

    versioned_t const* sole_version_(identifier_t const& key) const noexcept {
        auto const found = entries_.find(key);
        return found == entries_.end() ? nullptr : &*found;
    }

    // The version with the greatest stamp not above the snapshot, tombstones
    // included.
    versioned_t const* visible_version_(identifier_t const& key,
                                        generation_t snapshot) const noexcept {
        if (single_versions_()) {
            versioned_t const* only = sole_version_(key);
            return only && seen_at_(*only, snapshot) ? only : nullptr;
        }
        versioned_t const* best = nullptr;
        visit_versions_(key, [&](versioned_t const& version) noexcept {
            if (seen_at_(version, snapshot) && (!best || stamp_of_(version) > stamp_of_(*best)))
                best = &version;
        });
        return best;
    }

    versioned_t* dated_version_(identifier_t const& key, generation_t generation) noexcept {
        auto const found = entries_.find(dated_identifier_t{key, generation});
        return found == entries_.end() ? nullptr : &*found;
    }

    bool key_changed_since_(identifier_t const& key, generation_t snapshot) const noexcept {
        if (single_versions_()) {
            versioned_t const* only = sole_version_(key);
            return only && only->visible() && stamp_of_(*only) > snapshot;
        }
        bool changed = false;
        visit_versions_(key, [&](versioned_t const& version) noexcept {
            changed = changed || (version.visible() && stamp_of_(version) > snapshot);
        });
        return changed;
    }

    // The window [lower, upper), either side opened by `ends`; a version of
    // `upper` itself lies outside it.
    bool range_changed_since_(identifier_t const& lower, identifier_t const& upper,
                              generation_t snapshot,
                              access_t ends) const noexcept requires ordered_core_k {
        bool const unbounded_above = holds(ends, access_t::to_the_highest_k);
        auto it = holds(ends, access_t::from_the_lowest_k) ? entries_.begin()
                                                           : entries_.lower_bound(lower);
        for (auto const end = entries_.end(); it != end; ++it) {
            if (!unbounded_above && !key_less_(*it, upper))
                return false;
            if (it->visible() && stamp_of_(*it) > snapshot)
                return true;
        }
        return false;
    }

    template <typename F, typename M>
    status_t find_at_(identifier_t const& key, generation_t snapshot, F&& callback_found,
                      M&& callback_missing) const noexcept {
        if (versioned_t const* readable = readable_version_(key, snapshot))
            callback_found(readable->payload);
        else
            callback_missing();
        return status_t::success_k;
    }

    // Hashed: each readable key is reported once, at the slot of its readable
    // version.
    template <typename F>
    void for_each_at_(generation_t snapshot, F&& callback) const noexcept {
        if constexpr (ordered_core_k) {
            walk_payloads_(entries_.begin(), everywhere_, snapshot, callback);
        } else {
            for (versioned_t const& version : entries_)
                if (seen_at_(version, snapshot) && !version.erased() &&
                    readable_version_(identifier_of(version), snapshot) == &version)
                    callback(version.payload);
        }
    }

    /* ---- ordered reads at a snapshot ---------------------------------------- */

    visible_cursor_t visible_from_(entry_iterator_t position,
                                   generation_t snapshot) const noexcept requires ordered_core_k {
        visible_cursor_t cursor(*this, position, snapshot);
        cursor.seek_readable_();
        return cursor;
    }

    visible_cursor_t visible_at_(identifier_t const& key,
                                 generation_t snapshot) const noexcept requires ordered_core_k {
        return visible_from_(entries_.lower_bound(key), snapshot);
    }

    template <typename W, typename C>
    void walk_visible_keys_(entry_iterator_t start, W&& within, generation_t snapshot,
                            C&& callback) const noexcept requires ordered_core_k {
        for (visible_cursor_t cursor(*this, start, snapshot); !cursor.exhausted(); cursor.step_()) {
            if (!within(cursor.key()))
                return;
            if (cursor.standing_ && callback(*cursor.standing_))
                return;
        }
    }

    // Every visible payload from `start` on while `within` holds for its key.
    template <typename W, typename C>
    void walk_payloads_(entry_iterator_t start, W&& within, generation_t snapshot,
                        C&& callback) const noexcept requires ordered_core_k {
        walk_visible_keys_(start, within, snapshot, [&](versioned_t const& version) noexcept {
            callback(version.payload);
            return false;
        });
    }

    auto below_(identifier_t const& upper) const noexcept {
        return [this, &upper](identifier_t const& key) noexcept { return key_less_(key, upper); };
    }

    static bool everywhere_(identifier_t const&) noexcept { return true; }

    template <typename C>
    void range_at_(identifier_t const& lower, identifier_t const& upper, generation_t snapshot,
                   C&& callback) const noexcept requires ordered_core_k {
        walk_payloads_(entries_.lower_bound(lower), below_(upper), snapshot, callback);
    }

    template <typename C>
    void range_from_at_(identifier_t const& lower, generation_t snapshot,
                        C&& callback) const noexcept requires ordered_core_k {
        walk_payloads_(entries_.lower_bound(lower), everywhere_, snapshot, callback);
    }

    template <typename C>
    void range_up_to_at_(identifier_t const& upper, generation_t snapshot,
                         C&& callback) const noexcept requires ordered_core_k {
        walk_payloads_(entries_.begin(), below_(upper), snapshot, callback);
    }

    template <typename F, typename M>
    static void peek_first_(visible_cursor_t const& cursor, F&& callback_found,
                            M&& callback_missing) noexcept {
        cursor.peek(callback_found, callback_missing);
    }

    /* ---- installing, stamping, withdrawing ---------------------------------- */

    // Room for `count` more versions, so that inserting them cannot fail.
    // Pruning leaves a hashed store's slots deleted rather than free; when they
    // fill the table it is rebuilt at its size as long as that leaves a quarter
    // of it free, and grown otherwise, so a store whose keys are only
    // overwritten keeps the size its keys need.
    status_t prepare_entries_(std::size_t count) noexcept {
        if constexpr (ordered_core_k) {
            return status_t::success_k;
        } else {
            auto const& storage = entries_.storage();
            std::size_t const slots = storage.slots_count;
            std::size_t const live = storage.populated_count;
            std::size_t const occupied = live + storage.deleted_count;
            if (count <= storage.growth_threshold && occupied <= storage.growth_threshold - count)
                return status_t::success_k;
            if (count > SIZE_MAX - live)
                return status_t::out_of_memory_heap_k;
            std::size_t const needed = live + count;
            hash_slots_count_t target(needed);
            if (slots != 0 && needed <= storage.growth_threshold / 4 * 3)
                target = hash_slots_count_t::exactly(slots);
            else if (target.raw <= slots)
                target = hash_slots_count_t::exactly(slots * 2);
            return entries_.force_resize(target) == dated_entries_t::reserve_result_t::failed_k
                       ? status_t::out_of_memory_heap_k
                       : status_t::success_k;
        }
    }

    // Inserts a version, or replaces the one of the same key and generation,
    // keeping the count of keys.
    status_t insert_version_(versioned_t&& version) noexcept {
        note_installed_(identifier_of(version));
        bool const fresh_key = entries_.find(identifier_of(version)) == entries_.end();
        std::size_t const before = entries_.size();
        if (failed(storage_t::upsert(entries_, std::move(version))))
            return status_t::out_of_memory_heap_k;
        keys_count_ += fresh_key && entries_.size() != before ? 1 : 0;
        return status_t::success_k;
    }

    // Inserts a version of a new generation into a tree and answers its node,
    // or null when the tree could not make one. Its neighbours tell whether
    // the key is new: a fresh node's neighbours lie on its way down.
    auto* place_version_(versioned_t&& version) noexcept requires ordered_core_k {
        note_installed_(identifier_of(version));
        auto const placed = entries_.upsert(std::move(version));
        if (placed.placement != node_placement_t::made_k)
            return placed.node;
        auto* const node = placed.node;
        auto* const before = predecessor_(node);
        auto* const after = node->find_successor(node);
        bool const alone = (!before || key_less_(before->fruit, node->fruit)) &&
                           (!after || key_less_(node->fruit, after->fruit));
        keys_count_ += alone ? 1 : 0;
        return node;
    }

    /* ---- the front: where the keys gone for good end ---------------------- */

    entry_iterator_t first_possibly_readable_() const noexcept requires ordered_core_k {
        return front_.known ? entries_.lower_bound(front_.key) : entries_.begin();
    }

    void note_installed_(identifier_t const& key) noexcept {
        if constexpr (ordered_core_k)
            if (front_.known && key_less_(key, front_.key)) [[unlikely]]
                front_.known = false;
    }

    // Whether every version of the cursor's key is committed and the newest
    // one, a tombstone, is seen at the cursor's snapshot.
    bool gone_for_good_(visible_cursor_t const& cursor) const noexcept requires ordered_core_k {
        versioned_t const* newest = nullptr;
        for (auto it = cursor.position_; it != cursor.run_end_; ++it) {
            if (!it->visible())
                return false;
            if (!newest || stamp_of_(*it) > stamp_of_(*newest))
                newest = &*it;
        }
        return newest && newest->erased() && seen_at_(*newest, cursor.snapshot_);
    }

    // A front that could not be copied leaves the old one, which still holds.
    void
    move_front_(std::optional<expected<identifier_t>>& front) noexcept requires ordered_core_k {
        if (!front || !*front)
            return;
        front_.key = std::move(**front);
        front_.known = true;
    }

    status_t install_(versioned_t&& version) noexcept {
        if (failed(prepare_entries_(1)))
            return status_t::out_of_memory_heap_k;
        return insert_version_(std::move(version));
    }

    void note_removal_(identifier_t const& key) noexcept {
        keys_count_ -= entries_.find(key) == entries_.end() ? 1 : 0;
    }

    // A direct write is one version under a stamp of its own, after which the
    // key is pruned. When pruning would then remove every older committed
    // version of the key, the new version takes the place of one of them
    // instead, and a tombstone simply removes them: the same final state,
    // without a table slot left deleted or a tree node made and freed. Readers
    // of this store wait for its lock, so none sees the order of the steps.
    //
    // Whether that holds is known only once the stamp is published, and by
    // then nothing may fail: a hashed store makes room for the insertion
    // first; an ordered one inserts first unless its own clock lends no
    // snapshot, since no other writer can then lend one meanwhile. `stored`
    // runs once the version is in place; then the key, the caller's own copy,
    // is kept for a later listing if its pruning could not list it.
    template <typename S = no_op<>>
    status_t publish_directly_(identifier_t& key, versioned_t&& version, generation_t& drawn,
                               generation_t& stamped, S&& stored = {}) noexcept {
        prefetch_home_(key);
        drawn = next_generation_();
        version.generation = drawn;
        versioned_t* in_place = nullptr;
        if constexpr (ordered_core_k) {
            if (clock_ == &owned_clock_ && owned_clock_.open_snapshots() == 0)
                in_place = sole_committed_version_(key);
            if (!in_place && failed(insert_version_(std::move(version))))
                return status_t::out_of_memory_heap_k;
        } else {
            if (failed(prepare_entries_(1)))
                return status_t::out_of_memory_heap_k;
        }
        bool const inserted = ordered_core_k && !in_place;
        generation_t const drawn_stamp = clock_->commit_at_once([&](generation_t given) {
            if (inserted)
                publish_version_(key, drawn, static_cast<commit_stamp_t>(given));
        });
        auto const stamp = static_cast<commit_stamp_t>(drawn_stamp);
        stamped = drawn_stamp;
        if constexpr (awaits_publication_k)
            clock_->await_published(drawn_stamp);
        generation_t const mark = low_water_mark_();
        std::size_t const replaced =
            !inserted && mark >= drawn_stamp
                ? replace_committed_(key, std::move(version), stamp, in_place)
                : 0;
        listing_t listing = listing_t::listed_k;
        if (replaced != 0) {
            // With no snapshot open the key had one committed version, which
            // a value took the place of and a tombstone removed; those that a
            // snapshot kept besides have left their tombstones on its run.
            if constexpr (!ordered_core_k)
                if (replaced > 1) [[unlikely]]
                    close_up_run_(key);
        } else {
            // Room was made above (hashed), or the key's versions are all
            // committed and the mark has passed the stamp (ordered): this
            // cannot fail. Should it all the same, the stamp publishes nothing.
            if (!inserted) {
                if (failed(insert_version_(std::move(version))))
                    return status_t::out_of_memory_heap_k;
                publish_version_(key, drawn, stamp);
            }
            listing = prune_and_close_up_(key, mark);
        }
        stored();
        if (listing == listing_t::unlisted_k) [[unlikely]]
            keep_unlisted_(std::move(key));
        prune_held_back(held_back_pruned_per_write_k);
        return status_t::success_k;
    }

    // The clock's locked instructions would otherwise keep the miss on the
    // key's slot from starting before they are done. Inlined: out of line, a
    // function whose only effect is a prefetch counts as pure to the
    // compiler, and its call is dropped.
    [[gnu::always_inline]] inline void prefetch_home_(identifier_t const& key) const noexcept {
        if constexpr (!ordered_core_k) {
            auto const& storage = entries_.storage();
            if (storage.slots_count == 0)
                return;
            std::size_t const slot =
                static_cast<std::size_t>(entries_.hasher()(key)) & (storage.slots_count - 1);
            // A version may straddle two cache lines; the write touches both.
            __builtin_prefetch(storage.keys + slot);
            __builtin_prefetch(reinterpret_cast<char const*>(storage.keys + slot + 1) - 1);
            __builtin_prefetch(storage.headers + (slot >> hash_bucket_shift_k));
        }
    }

    // The key's newest version when it has versions and all are committed
    // (ordered stores); a tree keeps it last in the key's run.
    versioned_t* sole_committed_version_(identifier_t const& key) noexcept {
        if (single_versions_()) {
            auto const found = entries_.find(key);
            return found != entries_.end() && found->visible() ? &*found : nullptr;
        }
        versioned_t* last = nullptr;
        bool all_committed = true;
        visit_versions_(key, [&](versioned_t& other) noexcept {
            all_committed = all_committed && other.visible();
            last = &other;
        });
        return all_committed ? last : nullptr;
    }

    // Every committed version of the key lies at or below the mark and below
    // the new version's stamp: the new version replaces them all. Answers how
    // many it replaced; 0, changing nothing, when the key has no committed
    // version, or, in a tree, when its newest version is staged (the new
    // one, of the newest generation, must stay last in the key's run).
    // `found`, when given, is the key's newest version, looked up already.
    std::size_t replace_committed_(identifier_t const& key, versioned_t&& version,
                                   commit_stamp_t stamp, versioned_t* found) noexcept {
        if (single_versions_()) {
            versioned_t* only = found;
            if (!only) {
                auto const it = entries_.find(key);
                only = it == entries_.end() ? nullptr : &*it;
            }
            if (!only || !only->visible())
                return 0;
            std::uint32_t const listing = std::exchange(only->listing, 0);
            replace_(key, *only, !only->erased(), 1, std::move(version), stamp);
            withdraw_listing_if_(listing, key);
            return 1;
        }
        versioned_t* first = nullptr;
        versioned_t* newest = nullptr;
        versioned_t* last = nullptr;
        std::size_t committed = 0;
        std::uint32_t listing = 0;
        visit_versions_(key, [&](versioned_t& other) noexcept {
            last = &other;
            if (!other.visible())
                return;
            ++committed;
            listing = other.listing != 0 ? other.listing : listing;
            first = first ? first : &other;
            if (!newest || stamp_of_(other) > stamp_of_(*newest))
                newest = &other;
        });
        if (!newest || !last->visible())
            return 0;
        // A tree keeps the versions of a key in generation order: the new
        // version, of the newest generation, takes the last place. A hash
        // table's lookup of a key with one version stops at the first one on
        // the key's run: the new version takes the place nearest its home.
        // What the key was listed for is done with its older versions.
        versioned_t& place = ordered_core_k ? *last : *first;
        replace_(key, place, !newest->erased(), committed, std::move(version), stamp);
        withdraw_listing_if_(listing, key);
        return committed;
    }

    // `place` is one of the key's `committed` committed versions; the newest
    // of them was live or not.
    void replace_(identifier_t const& key, versioned_t& place, bool was_live, std::size_t committed,
                  versioned_t&& version, commit_stamp_t stamp) noexcept {
        note_installed_(key);
        bool const is_live = !version.erased();
        live_count_ = live_count_ + (is_live ? 1 : 0) - (was_live ? 1 : 0);
        if (committed > 1 || !is_live)
            erase_committed_except_(key, is_live ? &place : nullptr);
        if (is_live) {
            place = std::move(version);
            place.committed = stamp;
        }
    }

    // Removes the key's committed versions but `kept`.
    void erase_committed_except_(identifier_t const& key, versioned_t const* kept) noexcept {
        bool emptied = true;
        if constexpr (ordered_core_k) {
            emptied = !erase_run_if_(
                key,
                [&](versioned_t const& version) noexcept {
                    return version.visible() && &version != kept;
                },
                false);
        } else {
            auto const& storage = entries_.storage();
            visit_versions_(key, [&](versioned_t& other) noexcept {
                if (!other.visible() || &other == kept) {
                    emptied = false;
                    return;
                }
                erase_slot_of_(other, storage);
            });
        }
        keys_count_ -= emptied ? 1 : 0;
    }

    // Removes the versions of the key's run that `doomed` (a pure predicate)
    // names, and answers whether any version of the key remains (ordered).
    // Where a doomed version is followed by a kept one, the kept version moves
    // into the doomed one's node and the node it leaves goes instead: that is
    // mostly the newest, just inserted on a path still in the cache, while
    // unlinking the old node would walk cold parts of the tree. The order of
    // the run holds, the two being neighbours. Nodes never move, so the next
    // node, taken before a removal, stays next. A caller that keeps a pointer
    // to a kept version must not let it move (`shift_kept` false).
    template <typename D, typename N = std::nullptr_t>
    bool erase_run_if_(identifier_t const& key, D&& doomed, bool shift_kept,
                       N start = nullptr) noexcept {
        auto* node = [&] {
            if constexpr (std::is_same_v<N, std::nullptr_t>)
                return run_start_(key);
            else
                return start;
        }();
        bool remains = false;
        while (node && !key_less_(key, node->fruit)) {
            auto* const next = node->find_successor(node);
            if (!doomed(node->fruit)) {
                remains = true;
                node = next;
                continue;
            }
            if (shift_kept && next && !key_less_(key, next->fruit) && !doomed(next->fruit)) {
                auto taken = entries_.extract(dated_identifier_t{key, next->fruit.generation});
                node->fruit = std::move(*taken);
                remains = true;
                node = node->find_successor(node);
                continue;
            }
            entries_.erase(dated_identifier_t{key, node->fruit.generation});
            node = next;
        }
        return remains;
    }

    template <typename Storage>
    void erase_slot_of_(versioned_t& version, Storage const& storage) noexcept {
        std::size_t const slot = static_cast<std::size_t>(&version - storage.keys);
        entries_.erase(typename dated_entries_t::slot_ref_t(storage.keys, storage.values,
                                                            storage.headers, slot));
    }

    // At the strict level the caller returns only once the stamp is
    // published; elsewhere a partition's stamp may still wait behind an
    // older commit on another partition, invisible until then.
    void stamp_as_one_commit_(identifier_t const* keys, std::size_t count,
                              generation_t generation) noexcept {
        snapshot_clock_t::commit_in_flight_t in_flight;
        clock_->begin_commit(in_flight);
        stamp_under_(keys, count, generation, static_cast<commit_stamp_t>(in_flight.stamp()));
        clock_->end_commit(in_flight);
        if constexpr (awaits_publication_k)
            clock_->await_published(in_flight.stamp());
    }

    // A key listed twice is stamped once: the second time its version
    // already carries the stamp.
    void stamp_under_(identifier_t const* keys, std::size_t count, generation_t generation,
                      commit_stamp_t stamp) noexcept {
        for (std::size_t i = 0; i != count; ++i)
            publish_version_(keys[i], generation, stamp);
    }

    // Stamps the key's version of that generation and keeps `live_count_` in
    // step with the key's readability at the greatest snapshot.
    bool publish_version_(identifier_t const& key, generation_t generation,
                          commit_stamp_t stamp) noexcept {
        versioned_t* target = nullptr;
        versioned_t const* newest_other = nullptr;
        visit_versions_(key, [&](versioned_t& version) noexcept {
            if (version.generation == generation)
                target = &version;
            else if (version.visible() &&
                     (!newest_other || stamp_of_(version) > stamp_of_(*newest_other)))
                newest_other = &version;
        });
        if (!target)
            return false;
        auto const newest = [&]() noexcept -> versioned_t const* {
            if (!target->visible())
                return newest_other;
            return !newest_other || stamp_of_(*target) > stamp_of_(*newest_other) ? target
                                                                                  : newest_other;
        };
        bool const was_live = newest() && !newest()->erased();
        target->committed = stamp;
        bool const is_live = newest() && !newest()->erased();
        live_count_ = live_count_ + (is_live ? 1 : 0) - (was_live ? 1 : 0);
        return true;
    }

    bool drop_version_(identifier_t const& key, generation_t generation) noexcept {
        if (!entries_.erase(dated_identifier_t{key, generation}))
            return false;
        note_removal_(key);
        return true;
    }

    bool recover_version_(identifier_t const& key, generation_t generation,
                          versioned_t& destination) noexcept {
        if constexpr (ordered_core_k) {
            auto extracted = entries_.extract(dated_identifier_t{key, generation});
            if (!extracted)
                return false;
            destination = std::move(*extracted);
        } else {
            auto const found = entries_.find(dated_identifier_t{key, generation});
            if (found == entries_.end())
                return false;
            destination = std::move(*found);
            entries_.erase(found);
        }
        note_removal_(key);
        return true;
    }

    /* ---- pruning ------------------------------------------------------------ */

    // The keys are the caller's own copies, which it drops afterwards: one
    // that its pruning could not list is kept for a later listing.
    void prune_each_(identifier_t* keys, std::size_t count) noexcept {
        generation_t const mark = low_water_mark_();
        for (std::size_t i = 0; i != count; ++i)
            if (prune_and_close_up_(keys[i], mark) == listing_t::unlisted_k) [[unlikely]]
                keep_unlisted_(std::move(keys[i]));
        prune_held_back(larger_of(count, std::size_t{1}) * held_back_pruned_per_write_k);
    }

    // Prunes the key and closes up what that left of its run.
    listing_t prune_and_close_up_(identifier_t const& key, generation_t mark,
                                  pruner_t pruner = pruner_t::the_keys_writer_k,
                                  held_back_t const* due = nullptr) noexcept {
        std::size_t const tombstones = tombstones_();
        std::size_t const keys = keys_count_;
        listing_t const listing = prune_key_(key, mark, pruner, due);
        // With no snapshot open, a pruning removes the key's last version if
        // the key went, and for the key's own writer the version its own went
        // in beside. Beside snapshots a key written again and again loses one
        // old version to each write as well, and the next version written
        // takes the first tombstone on its run: only a pruning that leaves
        // more closes the run up.
        bool const beside = pruner == pruner_t::the_keys_writer_k;
        std::size_t const unheld = (beside ? 1 : 0) + (keys_count_ != keys ? 1 : 0);
        close_up_pruned_run_(key, tombstones, unheld);
        return listing;
    }

    // A key whose versions a snapshot kept is listed with the stamp the mark
    // must pass, so that those versions go once it has, whether or not the
    // key is written again; answers the listing's ticket, or 0 when there was
    // no memory for it (see `listing_t`). A ticket's low bits name its list.
    [[gnu::noinline]] std::uint32_t list_held_back_(identifier_t const& key,
                                                    generation_t held_until, bool keeps_effects,
                                                    bool erased, generation_t mark) noexcept {
        expected<identifier_t> copy = copy_safely(key);
        if (!copy)
            return 0;
        listing_list_t const list = list_for_(keeps_effects, erased, held_until <= mark);
        tickets_ = tickets_ == UINT32_MAX >> ticket_list_bits_k ? 1 : tickets_ + 1;
        std::uint32_t const ticket =
            tickets_ << ticket_list_bits_k | static_cast<std::uint32_t>(list);
        held_back_t listed{std::move(*copy), held_until, 0, 0, clock_->drawn_stamp_bound(), ticket};
        if (keeps_effects) {
            std::uint32_t const own_writes =
                erased ? erased_keys_own_writers_writes_k : own_writers_writes_k;
            listed.own_turns_until = turns_ + own_writes * held_back_pruned_per_write_k;
            listed.own_writes_until = clock_->writes_bound() + own_writes;
        }
        listings_t& listings = listings_of_(ticket);
        // A listing behind others changes no front.
        bool const first = listings.empty();
        if (failed(listings.push(std::move(listed))))
            return 0;
        held_back_ |= list_bit_(list);
        held_back_changes_ += first ? 1 : 0;
        return ticket;
    }

    static listing_list_t list_for_(bool keeps_effects, bool erased, bool passed) noexcept {
        if (!keeps_effects)
            return listing_list_t::plain_k;
        if (erased)
            return passed ? listing_list_t::erased_again_k : listing_list_t::erased_k;
        return passed ? listing_list_t::holding_again_k : listing_list_t::holding_k;
    }

    static listing_list_t list_of_(std::uint32_t ticket) noexcept {
        return static_cast<listing_list_t>(ticket & ((1u << ticket_list_bits_k) - 1));
    }

    static std::uint8_t list_bit_(listing_list_t list) noexcept {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(list));
    }

    listings_t& listings_of_(std::uint32_t ticket) noexcept {
        return listings_[static_cast<std::size_t>(list_of_(ticket))];
    }

    // After a listing left the list: one it emptied goes, with the memory
    // of the listings done.
    void note_left_(listings_t& listings) noexcept {
        if (!listings.empty())
            return;
        listings.forget();
        held_back_ &= static_cast<std::uint8_t>(~(1u << (&listings - listings_.data())));
    }

    void forget_listings_() noexcept {
        ++held_back_changes_;
        for (listings_t& listings : listings_)
            listings.forget();
        held_back_ &= set_aside_bit_k;
        while (unlisted_count_ != 0)
            unlisted_[--unlisted_count_] = identifier_t();
    }

    // A write of the key has pruned it, so what its listing would do later
    // is done, or listed anew: the listing goes, at the cost of finding it by
    // its ticket. A ticket whose listing is done or gone, or one that names
    // another key's (tickets wrap round), withdraws nothing.
    void withdraw_listing_(std::uint32_t ticket, identifier_t const& key) noexcept {
        listings_t& listings = listings_of_(ticket);
        held_back_t* const listed = listings.find(ticket);
        if (!listed || listed->held_until == 0 || !same_key_(listed->key, key))
            return;
        held_back_changes_ += listed == &listings.front() ? 1 : 0;
        listings.withdraw(*listed);
        note_left_(listings);
    }

    bool same_key_(identifier_t const& a, identifier_t const& b) const noexcept {
        if constexpr (ordered_core_k)
            return !key_less_(a, b) && !key_less_(b, a);
        else
            return entries_.equals().equals(a, b);
    }

    // A key that its own write could not list: the write's copy of it waits
    // here, where the next writes find it and list it as soon as there is
    // memory. Only a key that some write already keeps waiting, or one that
    // finds every place taken, is dropped.
    void keep_unlisted_(identifier_t&& key) noexcept {
        for (std::size_t i = 0; i != unlisted_count_; ++i)
            if (same_key_(unlisted_[i], key))
                return;
        if (unlisted_count_ == unlisted_capacity_k)
            return;
        unlisted_[unlisted_count_++] = std::move(key);
        held_back_ |= unlisted_bit_k;
        ++held_back_changes_;
    }

    // Oldest first, of the lists; keys waiting for a listing before them. A
    // due listing costs the pruning of its key, unless no key holds anything
    // back any more (every key has one version, a value), when every list
    // goes at once. A pruning that finds no memory leaves its listing first
    // in its list, for the next write to try again. Then up to `releases`
    // values set aside are destroyed.
    [[gnu::noinline]] std::size_t prune_held_back_slowly_(std::size_t budget, std::size_t releases,
                                                          turns_t turns) noexcept {
        if (turns == turns_t::counted_k)
            turns_ += budget;
        generation_t const mark = low_water_mark_();
        generation_t const writes = clock_->writes_bound();
        std::size_t pruned = 0;
        for (; pruned != budget; ++pruned) {
            if (single_versions_() && keys_count_ == live_count_) {
                forget_listings_();
                break;
            }
            if (unlisted_count_ != 0) [[unlikely]] {
                if (!list_unlisted_(mark))
                    break;
                continue;
            }
            listings_t* const due = due_listings_(mark, writes);
            if (!due)
                break;
            held_back_t listed = due->pop_front();
            ++held_back_changes_;
            // Pruning may list the key again, which may move the list; a
            // pruning that lists nothing changes nothing.
            if (prune_and_close_up_(listed.key, mark, pruner_t::another_writer_k, &listed) ==
                listing_t::unlisted_k) [[unlikely]] {
                due->put_back(std::move(listed));
                break;
            }
            note_left_(*due);
        }
        release_set_aside_(releases);
        for_each_listed_([](listings_t& listings) noexcept { listings.tidy(); });
        return pruned;
    }

    // Prunes the last key waiting for a listing as another writer would,
    // which lists what it keeps; answers false when memory is still short.
    bool list_unlisted_(generation_t mark) noexcept {
        identifier_t& key = unlisted_[unlisted_count_ - 1];
        if (prune_and_close_up_(key, mark, pruner_t::another_writer_k) == listing_t::unlisted_k)
            return false;
        unlisted_[--unlisted_count_] = identifier_t();
        ++held_back_changes_;
        if (unlisted_count_ == 0)
            held_back_ &= static_cast<std::uint8_t>(~unlisted_bit_k);
        return true;
    }

    // Of the lists whose first listing is due, the one whose listing is older.
    listings_t* due_listings_(generation_t mark, generation_t writes) noexcept {
        listings_t* due = nullptr;
        for_each_listed_([&](listings_t& listings) noexcept {
            if (listings.empty())
                return;
            held_back_t const& first = listings.front();
            bool const own_writers_turn =
                first.own_turns_until > turns_ && first.own_writes_until > writes;
            if (first.held_until > mark || own_writers_turn)
                return;
            if (!due || static_cast<std::int32_t>(first.ticket - due->front().ticket) < 0)
                due = &listings;
        });
        return due;
    }

    // The lists that hold a listing.
    template <typename V>
    void for_each_listed_(V&& visit) noexcept {
        for (unsigned lists = held_back_ & list_bits_k; lists != 0; lists &= lists - 1)
            visit(listings_[static_cast<std::size_t>(std::countr_zero(lists))]);
    }

    void release_set_aside_(std::size_t count) noexcept {
        for (; count != 0 && !set_aside_.empty(); --count, ++released_)
            set_aside_.pop_back();
        if (!set_aside_.empty())
            return;
        held_back_changes_ += (held_back_ & set_aside_bit_k) != 0 ? 1 : 0;
        held_back_ &= static_cast<std::uint8_t>(~set_aside_bit_k);
        if (set_aside_.capacity() != 0)
            set_aside_ = set_aside_vector_t(vector_allocator_<released_t>());
    }

    std::size_t tombstones_() const noexcept {
        if constexpr (ordered_core_k)
            return 0;
        else
            return entries_.deleted_count();
    }

    // A snapshot held while a key was written keeps every one of those
    // versions, side by side on the key's probe run; once they are pruned or
    // replaced, as many tombstones stay there, and the version the key keeps
    // may stand past them all. However few, in a well-filled table each of
    // them lies among other keys' elements, and every later probe for the
    // key, or through its run, would walk them until the table grows. So a
    // pruning that leaves more tombstones than the same write leaves with no
    // snapshot open (`unheld`) closes the key's run up, as a replacement of
    // more than one committed version does, and the key costs what it did
    // before the snapshot. `tombstones` is the table's count before the
    // pruning; nothing may point into the table.
    void close_up_pruned_run_(identifier_t const& key, std::size_t tombstones,
                              std::size_t unheld) noexcept {
        if constexpr (!ordered_core_k) {
            if (entries_.deleted_count() > tombstones + unheld) [[unlikely]]
                close_up_run_(key);
        }
    }

    // The whole run, however long: in a well-filled table the versions have
    // joined it to its neighbours, and the key's newest version may stand at
    // its far end. A pruning or a replacement that comes here has just walked
    // the run to its end (visiting a key's versions, or inserting one, probes
    // to the free slot that ends the run), so closing it up costs about what
    // that walk did. Out of line: every write and commit passes the test
    // above, and rarely gets here.
    [[gnu::noinline]] void close_up_run_(identifier_t const& key) noexcept
        requires(!ordered_core_k) {
        entries_.compact_run(key, SIZE_MAX);
    }

    static bool destroys_with_effects_(versioned_t const& version) noexcept {
        return destroys_with_effects(version.payload);
    }

    // Keeps every version above the mark (staged ones included) and the one
    // the mark sees, unless that is a tombstone. Another writer than the
    // key's own (one that prunes a listed key) sets aside the values that
    // run code when destroyed, to be destroyed a few per write. Either lists
    // the key again when it keeps more than its newest state needs. Another
    // writer makes room for what it sets aside, and lists the key, before it
    // changes anything: without the memory for either it prunes nothing, and
    // answers that the key is unlisted. The key's own writer prunes all the
    // same, and answers so when the key is listed nowhere it should be. The
    // key must not live in the store itself: it is compared against while
    // versions are removed.
    listing_t prune_key_(identifier_t const& key, generation_t mark, pruner_t pruner,
                         held_back_t const* due = nullptr) noexcept {
        if (single_versions_())
            return prune_sole_version_(key, mark);
        // The run is found once: its nodes stay put while others are removed.
        auto const start = run_start_or_null_(key);
        kept_versions_t kept;
        std::size_t effects_seen = 0;
        visit_run_from_(start, key, [&](versioned_t& version) noexcept {
            if (!version.visible())
                return;
            kept.note_listing(version);
            generation_t const stamp = stamp_of_(version);
            bool const effects = destroys_with_effects_(version);
            if (!kept.newest || stamp > stamp_of_(*kept.newest))
                kept.newest = &version;
            if (stamp > mark) {
                kept.note_above(version);
                kept.effects += effects ? 1 : 0;
                return;
            }
            effects_seen += effects ? 1 : 0;
            if (!kept.survivor || stamp > stamp_of_(*kept.survivor))
                kept.survivor = &version;
        });
        if (!kept.newest)
            return listing_t::listed_k;
        versioned_t* const survivor = kept.survivor;
        bool const survivor_kept = survivor && !survivor->erased();
        bool const survivor_effects = survivor_kept && destroys_with_effects_(*survivor);
        std::size_t const set_aside =
            pruner == pruner_t::another_writer_k ? effects_seen - (survivor_effects ? 1 : 0) : 0;
        if (set_aside != 0 && due && written_since_listed_(*kept.newest, *due)) [[unlikely]] {
            std::size_t const at = kept.index_of(due->ticket);
            if (at != kept.listings)
                return leave_to_own_writers_(key, kept, at, *due, mark);
        }
        if (set_aside != 0 && failed(set_aside_.reserve(set_aside_.size() + set_aside)))
            return listing_t::unlisted_k;
        kept.effects += survivor_effects ? 1 : 0;
        versioned_t* const next_useful = kept.next_useful(survivor_kept);
        listing_t listing = listing_t::listed_k;
        if (next_useful || kept.listings != 0) [[unlikely]]
            listing = relist_(key, next_useful, kept, mark);
        if (listing == listing_t::unlisted_k && pruner == pruner_t::another_writer_k)
            return listing;
        if (!survivor)
            return listing;
        auto const unreachable = [&](versioned_t const& version) noexcept {
            return seen_at_(version, mark) && (&version != survivor || !survivor_kept);
        };
        if (set_aside != 0) {
            visit_run_from_(start, key, [&](versioned_t& version) noexcept {
                if (unreachable(version) && destroys_with_effects_(version))
                    set_aside_value_(version);
            });
            held_back_changes_ += (held_back_ & set_aside_bit_k) == 0 ? 1 : 0;
            held_back_ |= set_aside_bit_k;
        }
        bool emptied = true;
        if constexpr (ordered_core_k) {
            emptied = !erase_run_if_(key, unreachable, true, start);
        } else {
            auto const& storage = entries_.storage();
            visit_versions_(key, [&](versioned_t& version) noexcept {
                if (unreachable(version))
                    erase_slot_of_(version, storage);
                else
                    emptied = false;
            });
        }
        keys_count_ -= emptied ? 1 : 0;
        return listing;
    }

    // What a pruning keeps of a key's committed versions, as far as its
    // listing goes: the survivor at the mark, the two oldest above it, the
    // newest, how many of those kept run code when destroyed, and the
    // listings its versions name (a few; more only if memory ran out when
    // they were to be withdrawn, and those are then left to come due).
    struct kept_versions_t {
        versioned_t* survivor = nullptr;
        versioned_t* newest = nullptr;
        versioned_t* first_above = nullptr;
        versioned_t* second_above = nullptr;
        std::size_t effects = 0;
        std::size_t listings = 0;
        std::uint32_t tickets[4];
        versioned_t* listed[4];

        void note_listing(versioned_t& version) noexcept {
            if (version.listing != 0 && listings != std::size(tickets)) {
                tickets[listings] = version.listing;
                listed[listings++] = &version;
            }
        }

        // Where a version names that ticket; `listings` when none does.
        std::size_t index_of(std::uint32_t ticket) const noexcept {
            std::size_t i = 0;
            while (i != listings && tickets[i] != ticket)
                ++i;
            return i;
        }

        void note_above(versioned_t& version) noexcept {
            if (!first_above || stamp_of_(version) < stamp_of_(*first_above)) {
                second_above = first_above;
                first_above = &version;
            } else if (!second_above || stamp_of_(version) < stamp_of_(*second_above)) {
                second_above = &version;
            }
        }

        // The version whose stamp the mark must reach for a pruning to remove
        // anything more: the oldest kept one if it is a tombstone, else the
        // one after it; null when the key keeps only what its newest state
        // needs (one value, or nothing).
        versioned_t* next_useful(bool survivor_kept) const noexcept {
            versioned_t* const oldest = survivor_kept ? survivor : first_above;
            if (oldest && oldest->erased())
                return oldest;
            return survivor_kept ? first_above : second_above;
        }
    };

    // Whether a write reached the key after its listing was made: a version
    // stamped past the clock's bound at that time, which only a listing that
    // leaves the key to its own writers keeps.
    static bool written_since_listed_(versioned_t const& newest, held_back_t const& due) noexcept {
        if (list_of_(due.ticket) == listing_list_t::plain_k)
            return false;
        return stamp_of_(newest) > due.stamped_before;
    }

    // The key's own writers wrote it while it was left to them, each write
    // pruning what it could: what a snapshot kept of it past the last of them
    // is theirs to release on their next write too. So a key still being
    // written is left to them for another while, listed anew at the stamp
    // its listing named (which the mark has passed: the listing waits for
    // their writes alone), its versions untouched; only a key that no write
    // reached in a whole while falls to other writers. `at` is where its
    // versions name the due listing.
    listing_t leave_to_own_writers_(identifier_t const& key, kept_versions_t const& kept,
                                    std::size_t at, held_back_t const& due,
                                    generation_t mark) noexcept {
        std::uint32_t const ticket =
            list_held_back_(key, due.held_until, true, kept.newest->erased(), mark);
        if (ticket == 0)
            return listing_t::unlisted_k;
        kept.listed[at]->listing = ticket;
        return listing_t::listed_k;
    }

    // A key is listed once, at the stamp of its next useful version, which
    // carries the listing's ticket: while that stays the next useful one,
    // however often the key is written, the listing stands and costs nothing
    // more. Otherwise the key is listed anew, if it still needs to be, and
    // its other listings withdrawn; should the new listing find no memory,
    // nothing changes, and the key is unlisted as far as that version goes.
    [[gnu::noinline]] listing_t relist_(identifier_t const& key, versioned_t* next_useful,
                                        kept_versions_t const& kept, generation_t mark) noexcept {
        if (next_useful && next_useful->listing != 0) {
            withdraw_others_(key, kept, next_useful);
            return listing_t::listed_k;
        }
        if (next_useful) {
            // What it keeps besides its newest version.
            bool const keeps_effects =
                kept.effects - (destroys_with_effects_(*kept.newest) ? 1 : 0) != 0;
            std::uint32_t const ticket = list_held_back_(
                key, stamp_of_(*next_useful), keeps_effects, kept.newest->erased(), mark);
            if (ticket == 0)
                return listing_t::unlisted_k;
            next_useful->listing = ticket;
        }
        withdraw_others_(key, kept, next_useful);
        return listing_t::listed_k;
    }

    void withdraw_others_(identifier_t const& key, kept_versions_t const& kept,
                          versioned_t const* standing) noexcept {
        for (std::size_t i = 0; i != kept.listings; ++i) {
            if (kept.listed[i] == standing)
                continue;
            kept.listed[i]->listing = 0;
            withdraw_listing_(kept.tickets[i], key);
        }
    }

    // While every key has a single version, only a tombstone can be pruned,
    // and only a tombstone above the mark is held back.
    listing_t prune_sole_version_(identifier_t const& key, generation_t mark) noexcept {
        auto const found = entries_.find(key);
        if (found == entries_.end())
            return listing_t::listed_k;
        versioned_t& only = *found;
        if (!only.visible())
            return listing_t::listed_k;
        kept_versions_t kept;
        kept.note_listing(only);
        kept.newest = &only;
        bool const held_back = only.erased() && !seen_at_(only, mark);
        listing_t listing = listing_t::listed_k;
        if (held_back || kept.listings != 0)
            listing = relist_(key, held_back ? &only : nullptr, kept, mark);
        if (!only.erased() || held_back)
            return listing;
        entries_.erase(dated_identifier_t{key, only.generation});
        --keys_count_;
        return listing;
    }

    void withdraw_listing_if_(std::uint32_t ticket, identifier_t const& key) noexcept {
        if (ticket != 0)
            withdraw_listing_(ticket, key);
    }

    // The value goes to the set-aside list, room for which was made; the
    // version, left with a value that destroys quietly, is then removed.
    void set_aside_value_(versioned_t& version) noexcept {
        if constexpr (is_mapping_v<value_t>)
            (void)set_aside_.push_back(assume_reserved_t{}, std::move(version.payload.mapped));
    }

    /* ---- batches and window erase ------------------------------------------- */

    template <typename Iterator, typename W>
    status_t commit_each_(Iterator first, Iterator last, W&& write) noexcept {
        if (first == last)
            return status_t::success_k;
        expected<transaction_t> opened = transaction();
        if (!opened)
            return opened.status();
        transaction_t& batch = *opened;
        for (; first != last; ++first)
            if (failed(write(batch, std::move(*first))))
                return status_t::out_of_memory_heap_k;
        status_t const staged = batch.stage();
        if (failed(staged))
            return staged;
        return batch.commit();
    }

    // The window is erased whole or not at all: a publication destroyed before
    // it published withdraws what it staged.
    template <typename W>
    status_t tombstone_walked_(W&& walk) noexcept {
        bool gathered_all = true;
        changed_identifiers_vector_t gathered(vector_allocator_<identifier_t>());
        walk([&](value_t const& element) noexcept {
            if (!gathered_all)
                return;
            expected<identifier_t> copy = copy_safely(identifier_of(element));
            gathered_all = copy && succeeded(gathered.push_back(std::move(*copy)));
        });
        if (!gathered_all)
            return status_t::out_of_memory_heap_k;
        if (gathered.empty())
            return status_t::success_k;
        expected<publication_t> opened = publication();
        if (!opened)
            return status_t::out_of_memory_heap_k;
        publication_t& tombstones = *opened;
        if (failed(tombstones.reserve(gathered.size())))
            return status_t::out_of_memory_heap_k;
        for (identifier_t const& key : gathered) {
            status_t const staged = tombstones.erase(key);
            if (failed(staged))
                return staged;
        }
        return tombstones.publish();
    }

    dated_entries_t entries_;
    snapshot_clock_t owned_clock_;
    snapshot_clock_t* clock_ = &owned_clock_;
    std::size_t live_count_ = 0;
    std::size_t keys_count_ = 0;
    [[no_unique_address]] std::conditional_t<ordered_core_k, front_t, no_front_t> front_;
    // What every write looks at to tell whether anything is held back: bit
    // i, list i of `listings_` holds a listing; `set_aside_bit_k`, values
    // wait in `set_aside_`; `unlisted_bit_k`, keys wait in `unlisted_`.
    std::uint8_t held_back_ = 0;
    std::uint8_t unlisted_count_ = 0;
    // Values that another writer than their key's own took out of the store,
    // waiting to be destroyed a few per write, and how many were destroyed.
    set_aside_vector_t set_aside_;
    std::uint64_t released_ = 0;
    // Moves whenever `held_back_fronts` may answer otherwise.
    std::uint64_t held_back_changes_ = 0;
    std::uint32_t tickets_ = 0;
    // Pruning turns taken while something waited: what a held-back key left
    // to its own writers waits for.
    std::uint64_t turns_ = 0;
    // Keys whose versions a snapshot kept, by `listing_list_t`.
    std::array<listings_t, listing_lists_k> listings_;
    // Keys that their own writes could not list for want of memory, each the
    // write's own copy, waiting for a later write to list them.
    std::array<identifier_t, unlisted_capacity_k> unlisted_{};
};

} // namespace zephlon::tavrix
