// The hashed collection under every hashed store and every hashed
// transaction's change set: open addressing with linear probing over the
// block of hash_layout.hpp. Elements are stored whole, found through the
// hasher H (whose low bits are the home slot, unmixed) and the equality Q,
// which are also applied to lookup arguments of other types (a bare key, a
// key and generation). The block comes from A rebound to bytes; A answers
// null instead of throwing, and every refusal leaves the table as it was.
//
// Invariants (beyond those of `hash_storage`): populated plus deleted slots
// never exceed `growth_threshold`; every element is reachable from its home
// slot without crossing a free slot; no two stored elements are equal under Q.
// Erasure only turns slots into tombstones; growth (and `clear`) drops them.
// Growth normally doubles the slot count, but when tombstones are at least as
// many as live elements and the live elements with the room asked for fit the
// current slot count, the table is rebuilt at the same size instead, so a
// bounded live set under steady insert-and-erase churn keeps bounded memory.
// Between growths, an owner that has just emptied one key's run in bulk can
// close that run up (`compact_run`), in place and without allocating.
//
// No lock inside and nothing throws. Lookups, iteration and `for_each` only
// read and may run together under the owner's shared lock; anything that
// marks a slot or changes a count needs the owner's exclusive lock. An
// iterator or slot reference is valid only until the next write: growth moves
// every element, clearing destroys them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tavrix/hash_layout.hpp"
#include "tavrix/shared.hpp"

namespace zephlon::tavrix {

template <typename E, typename H, typename Q, typename A = default_allocator<std::byte>>
class basic_hash_table {
    static_assert(std::is_nothrow_move_constructible_v<E> && std::is_nothrow_move_assignable_v<E>,
                  "growth and replacement move elements and must not throw half-way");

  public:
    using element_t = E;
    using value_type = E;
    using storage_t = hash_storage<E, H, A>;
    using hasher_t = H;
    using equals_t = Q;
    using allocator_t = A;
    using offset_t = std::size_t;
    using slot_ref_t = hash_slot_ref<E, H>;
    using const_slot_ref_t = hash_slot_ref<E const, H>;
    using iterator_t = hash_table_iterator<E, H>;
    using const_iterator_t = hash_table_iterator<E const, H>;
    using end_sentinel_t = hash_end_sentinel_t;

    enum class upsert_result_t : std::uint8_t {
        inserted_k = 0,
        updated_k = 1,
        no_slot_k = 2,
        no_memory_k = 3,
    };
    enum class reserve_result_t : std::uint8_t {
        unchanged_k = 0,
        reallocated_k = 1,
        failed_k = 2,
    };
    enum class emplace_report_t : bool {
        no_result_k = false,
        insert_result_k = true,
    };

    explicit basic_hash_table(H hasher = H(), Q equals = Q(), A allocator = A()) noexcept
        : storage_(typename storage_t::allocator_t(allocator)), hasher_(std::move(hasher)),
          equals_(std::move(equals)) {}

    basic_hash_table(basic_hash_table&& other) noexcept
        : storage_(std::move(other.storage_)), hasher_(other.hasher_), equals_(other.equals_) {}

    basic_hash_table& operator=(basic_hash_table&& other) noexcept {
        if (this != &other) {
            storage_ = std::move(other.storage_);
            hasher_ = other.hasher_;
            equals_ = other.equals_;
        }
        return *this;
    }

    basic_hash_table(basic_hash_table const&) = delete;
    basic_hash_table& operator=(basic_hash_table const&) = delete;
    ~basic_hash_table() noexcept = default;

    void swap(basic_hash_table& other) noexcept {
        using std::swap;
        storage_.swap(other.storage_);
        swap(hasher_, other.hasher_);
        swap(equals_, other.equals_);
    }

    std::size_t size() const noexcept { return storage_.populated_count; }
    bool empty() const noexcept { return storage_.populated_count == 0; }
    std::size_t bucket_count() const noexcept { return storage_.bucket_count(); }
    std::size_t slots_count() const noexcept { return storage_.slots_count; }
    std::size_t growth_threshold() const noexcept { return storage_.growth_threshold; }
    std::size_t deleted_count() const noexcept { return storage_.deleted_count; }
    A get_allocator() const noexcept { return A(storage_.allocator); }
    H const& hasher() const noexcept { return hasher_; }
    Q const& equals() const noexcept { return equals_; }
    // Read-only view of the block and counts, for diagnostics and validators.
    storage_t const& storage() const noexcept { return storage_; }

    void clear() noexcept { storage_.clear(); }

    /* ---- lookups ------------------------------------------------------- */

    template <typename K>
    iterator_t find(K const& key) noexcept {
        return iterator_at_(find_slot_(key));
    }
    template <typename K>
    const_iterator_t find(K const& key) const noexcept {
        return const_cast<basic_hash_table&>(*this).find(key);
    }

    template <typename K, typename F>
    void probe_to_find(K const& key, F&& callback) noexcept {
        std::size_t const slot = find_slot_(key);
        if (slot != npos_k)
            callback(storage_.slot_ref(slot));
    }
    template <typename K, typename F>
    void probe_to_find(K const& key, F&& callback) const noexcept {
        std::size_t const slot = find_slot_(key);
        if (slot != npos_k)
            callback(const_slot_ref_t(storage_.keys, storage_.values, storage_.headers, slot));
    }

    // Calls back with every element on the key's probe run that equals the
    // key. The callback may erase elements (the one it was given included):
    // erasure only makes tombstones, so the probe goes on past them. It must
    // not insert, which could move every element.
    template <typename K, typename F>
    void probe_to_visit(K const& key, F&& callback) noexcept {
        visit_slots_(key, [&](std::size_t slot) { callback(storage_.keys[slot]); });
    }
    template <typename K, typename F>
    void probe_to_visit(K const& key, F&& callback) const noexcept {
        E const* const keys = storage_.keys;
        const_cast<basic_hash_table&>(*this).visit_slots_(
            key, [&](std::size_t slot) { callback(keys[slot]); });
    }

    /* ---- iteration ----------------------------------------------------- */

    iterator_t begin() noexcept {
        if (storage_.populated_count == 0)
            return end_iterator_();
        iterator_t it(storage_.slot_ref(0), storage_.slots_count);
        it.skip_non_populated();
        return it;
    }
    const_iterator_t begin() const noexcept { return const_cast<basic_hash_table&>(*this).begin(); }
    const_iterator_t cbegin() const noexcept { return begin(); }
    end_sentinel_t end() const noexcept { return {}; }
    end_sentinel_t cend() const noexcept { return {}; }

    template <typename R>
    static void unsafe_retarget(R& ref, std::size_t slot) noexcept {
        storage_t::retarget_slot(ref, slot);
    }
    std::size_t slots_remaining_after(std::size_t slot) const noexcept {
        return storage_.slots_count - slot;
    }

    // Visits the populated slots of one bucket, from the header as read once:
    // the callback may erase the slot it is given.
    template <typename F>
    void for_each_in_hash_bucket(slot_ref_t& ref, F&& callback) noexcept {
        visit_bucket_(ref, callback);
    }
    template <typename F>
    void for_each_in_hash_bucket(const_slot_ref_t& ref, F&& callback) const noexcept {
        visit_bucket_(ref, callback);
    }

    template <typename F>
    status_t for_each(F&& callback) noexcept {
        slot_ref_t ref = storage_.slot_ref(0);
        for (std::size_t bucket = 0, buckets = storage_.bucket_count(); bucket != buckets;
             ++bucket) {
            ref.slot_ = bucket << hash_bucket_shift_k;
            for_each_in_hash_bucket(ref, callback);
        }
        return status_t::success_k;
    }
    template <typename F>
    status_t for_each(F&& callback) const noexcept {
        const_slot_ref_t ref(storage_.keys, storage_.values, storage_.headers, 0);
        for (std::size_t bucket = 0, buckets = storage_.bucket_count(); bucket != buckets;
             ++bucket) {
            ref.slot_ = bucket << hash_bucket_shift_k;
            for_each_in_hash_bucket(ref, callback);
        }
        return status_t::success_k;
    }

    /* ---- writes -------------------------------------------------------- */

    // Inserts the element, or replaces the stored element equal to it. On any
    // failure the table is unchanged and the caller still owns the element.
    status_t upsert(E&& element) noexcept {
        std::size_t const needed = storage_.populated_count + storage_.deleted_count + 1;
        if (storage_.growth_threshold < needed) [[unlikely]] {
            // A replacement takes no room, so it never grows the table.
            std::size_t const slot = find_slot_(element);
            if (slot != npos_k) {
                storage_.keys[slot] = std::move(element);
                return status_t::success_k;
            }
            if (reserve(needed) == reserve_result_t::failed_k)
                return status_t::out_of_memory_heap_k;
        }
        return probe_to_upsert_(std::move(element)) == upsert_result_t::no_slot_k
                   ? status_t::capacity_exhausted_k
                   : status_t::success_k;
    }

    // Places an element known to be absent into a table known to have room.
    void emplace(E&& element, assume_reserved_t, assume_unique_t) noexcept {
        probe_to_insert_(storage_, std::move(element));
    }

    template <typename K>
    bool erase(K const& key) noexcept {
        std::size_t const slot = find_slot_(key);
        if (slot == npos_k)
            return false;
        erase_slot_(slot);
        return true;
    }
    void erase(slot_ref_t ref) noexcept { erase_slot_(ref.slot_); }
    void erase(iterator_t it) noexcept { erase_slot_(it.slot_); }
    void erase(const_iterator_t it) noexcept { erase_slot_(it.slot_); }

    // Drops the tombstones of the key's probe run, from the key's home slot to
    // the free slot that ends the run, and moves each live element met there
    // to the first vacant slot from its own home. For a run that erasures have
    // just emptied in bulk, which every later probe for the key would walk.
    //
    // The key's own elements move first, each into the first tombstone from
    // the key's home, leaving one where it was: they take back the places
    // nearest their home that erased ones held, before the other elements of
    // the run close up behind them. No slot turns free meanwhile, so every
    // element stays reachable.
    //
    // Then the run is taken in slot order. An element's way from its home to
    // its slot crossed no free slot; of that way, only the slots already
    // taken in order have changed, each now free or holding an element, and
    // the slot itself is vacated: so the first vacant slot from its home lies
    // on that way, and every slot it passes to get there stays occupied from
    // then on. Hence every element stays reachable and unique; only elements
    // of the run move, each toward its home. A run longer than `budget`
    // slots, or one that never ends, is left as it is. Allocates nothing;
    // like any write it invalidates iterators and slot references. Answers
    // the number of tombstones dropped.
    template <typename K>
    std::size_t compact_run(K const& key, std::size_t budget) noexcept {
        if (storage_.slots_count == 0)
            return 0;
        std::size_t const home = home_(key, storage_.slots_count);
        std::size_t const length = run_length_(home, budget);
        if (length == npos_k)
            return 0;
        std::size_t const mask = storage_.slots_count - 1;
        std::size_t const tombstones = storage_.deleted_count;
        for (std::size_t i = 0; i != length; ++i)
            advance_own_element_(key, home, (home + i) & mask);
        for (std::size_t i = 0; i != length; ++i) {
            std::size_t const slot = (home + i) & mask;
            hash_bucket_head_t& head = storage_.headers[slot >> hash_bucket_shift_k];
            hash_bucket_mask_t const bit = hash_bucket_mask_t{1}
                                           << (slot & (hash_bucket_slots_k - 1));
            bool const tombstone = (hash_tombstone_mask(head) & bit) != 0;
            hash_mark_free(head, bit);
            if (tombstone) {
                --storage_.deleted_count;
                continue;
            }
            E* const element = storage_.keys + slot;
            std::size_t const target =
                first_vacant_(storage_, home_(*element, storage_.slots_count));
            if (target == slot) {
                hash_mark_populated(head, bit);
                continue;
            }
            --storage_.populated_count;
            place_(storage_, target, std::move(*element));
            std::destroy_at(element);
        }
        return tombstones - storage_.deleted_count;
    }

    // Makes sure that `n` occupied slots (populated plus deleted) fit under the
    // growth threshold; more exactly, that the table can take the
    // n - (populated + deleted) insertions that follow without growing.
    reserve_result_t reserve(std::size_t n) noexcept {
        if (storage_.growth_threshold >= n)
            return reserve_result_t::unchanged_k;
        if (rebuild_in_place_suffices_(n))
            return force_resize(hash_slots_count_t::exactly(storage_.slots_count));
        return force_resize(hash_slots_count_t(n));
    }

    reserve_result_t reserve_more(std::size_t k) noexcept {
        std::size_t const occupied = storage_.populated_count + storage_.deleted_count;
        if (k > SIZE_MAX - occupied)
            return reserve_result_t::failed_k;
        return reserve(occupied + k);
    }

    reserve_result_t force_resize(hash_slots_count_t slots) noexcept {
        if (slots.raw < storage_.populated_count)
            return reserve_result_t::failed_k;
        basic_hash_table fresh = move_to_new(slots);
        if (!fresh.storage_.is_allocated())
            return reserve_result_t::failed_k;
        storage_.swap(fresh.storage_);
        return reserve_result_t::reallocated_k;
    }

    // A new table of `slots` slots holding every element of this one, which is
    // left with no block; or, when the block cannot be had or sized, a table
    // with no block and this one unchanged. Compares no elements.
    basic_hash_table move_to_new(hash_slots_count_t slots) noexcept {
        basic_hash_table fresh(hasher_, equals_, get_allocator());
        if (slots.raw < storage_.populated_count)
            return fresh;
        fresh.storage_ = storage_t::make(slots, storage_.allocator);
        if (!fresh.storage_.is_allocated())
            return fresh;
        std::size_t const buckets = storage_.bucket_count();
        for (std::size_t bucket = 0; bucket != buckets; ++bucket) {
            E* const first = storage_.keys + (bucket << hash_bucket_shift_k);
            for (hash_bucket_mask_t live = hash_live_mask(storage_.headers[bucket]); live != 0;
                 live &= live - 1) {
                E* const element = first + std::countr_zero(live);
                probe_to_insert_(fresh.storage_, std::move(*element));
                std::destroy_at(element);
            }
        }
        storage_.deallocate();
        return fresh;
    }

  private:
    static constexpr std::size_t npos_k = SIZE_MAX;

    // The header is read once, so the callback may erase the slot it is given.
    template <typename ref_type_, typename F>
    static void visit_bucket_(ref_type_& ref, F& callback) noexcept {
        std::size_t const first = ref.slot_ & ~(hash_bucket_slots_k - 1);
        for (hash_bucket_mask_t live = hash_live_mask(ref.header_ref()); live != 0;
             live &= live - 1) {
            ref.slot_ = first + static_cast<std::size_t>(std::countr_zero(live));
            callback(ref);
        }
    }

    template <typename K>
    std::size_t home_(K const& key, std::size_t slots) const noexcept {
        return static_cast<std::size_t>(hasher_(key)) & (slots - 1);
    }

    iterator_t end_iterator_() noexcept {
        return iterator_t(storage_.slot_ref(storage_.slots_count), 0);
    }
    iterator_t iterator_at_(std::size_t slot) noexcept {
        if (slot == npos_k)
            return end_iterator_();
        return iterator_t(storage_.slot_ref(slot), slots_remaining_after(slot));
    }

    // Dropping the tombstones at the current size is enough when they are at
    // least as many as the live elements and what is asked for then fits.
    bool rebuild_in_place_suffices_(std::size_t n) const noexcept {
        std::size_t const deleted = storage_.deleted_count;
        return deleted != 0 && deleted >= storage_.populated_count &&
               n <= storage_.growth_threshold + deleted;
    }

    // One bucket's share of a probe: the slots from `slot` to the end of its
    // bucket, or fewer when the probe is about to come back to its start.
    struct probe_span_t {
        hash_bucket_mask_t live;
        hash_bucket_mask_t tombstones;
        hash_bucket_mask_t stops;
        std::size_t length;
    };

    static probe_span_t span_at_(hash_bucket_head_t const* headers, std::size_t slot,
                                 std::size_t remaining) noexcept {
        hash_bucket_head_t const head = headers[slot >> hash_bucket_shift_k];
        unsigned const offset = static_cast<unsigned>(slot & (hash_bucket_slots_k - 1));
        probe_span_t span{hash_live_mask(head) >> offset, hash_tombstone_mask(head) >> offset,
                          hash_stop_mask(head) >> offset, hash_bucket_slots_k - offset};
        if (span.length > remaining) [[unlikely]] {
            hash_bucket_mask_t const kept = (hash_bucket_mask_t{1} << remaining) - 1;
            span.live &= kept;
            span.tombstones &= kept;
            span.stops &= kept;
            span.length = remaining;
        }
        return span;
    }

    // The slot of the first populated slot on the key's run that equals it.
    // The run ends at a free or locked slot, or after every slot was seen.
    // Most hits sit in their home slot or the one after it, and most misses
    // stop there: testing those two first lets their element loads start
    // together with the header load rather than after it.
    template <typename K>
    [[gnu::always_inline]] inline std::size_t find_slot_(K const& key) const noexcept {
        if (storage_.populated_count == 0)
            return npos_k;
        std::size_t const slot = home_(key, storage_.slots_count);
        hash_bucket_head_t const head = storage_.headers[slot >> hash_bucket_shift_k];
        unsigned const offset = static_cast<unsigned>(slot & (hash_bucket_slots_k - 1));
        // Shifted out of its bucket, the slot after the home reads as neither
        // live nor stopping, and is left to the walk along the run.
        hash_bucket_mask_t const live = hash_live_mask(head) >> offset;
        hash_bucket_mask_t const stops = hash_stop_mask(head) >> offset;
        if ((live & 1u) && equals_(key, storage_.keys[slot]))
            return slot;
        if (stops & 1u)
            return npos_k;
        if ((live & 2u) && equals_(key, storage_.keys[slot + 1]))
            return slot + 1;
        if (stops & 2u)
            return npos_k;
        return find_slot_along_(key, slot, ~hash_bucket_mask_t{3});
    }

    // The run from `slot` on; `skip` masks the slots of its first bucket
    // that have already been compared.
    template <typename K>
    std::size_t find_slot_along_(K const& key, std::size_t slot,
                                 hash_bucket_mask_t skip) const noexcept {
        std::size_t const mask = storage_.slots_count - 1;
        std::size_t remaining = storage_.slots_count;
        for (;;) {
            probe_span_t const span = span_at_(storage_.headers, slot, remaining);
            hash_bucket_mask_t candidates = span.live & hash_bits_below_first(span.stops) & skip;
            skip = ~hash_bucket_mask_t{0};
            for (; candidates != 0; candidates &= candidates - 1) {
                std::size_t const found =
                    slot + static_cast<std::size_t>(std::countr_zero(candidates));
                if (equals_(key, storage_.keys[found]))
                    return found;
            }
            if (span.stops != 0)
                return npos_k;
            remaining -= span.length;
            if (remaining == 0)
                return npos_k;
            slot = (slot + span.length) & mask;
        }
    }

    // As `find_slot_`, but hands every match to `visit` and goes on. The
    // header is read again after each visit, since the visit may have erased
    // elements further along the run; erasure never turns a slot free, so the
    // run's end stays where it was.
    template <typename K, typename V>
    void visit_slots_(K const& key, V&& visit) noexcept {
        if (storage_.populated_count == 0)
            return;
        std::size_t const mask = storage_.slots_count - 1;
        std::size_t slot = home_(key, storage_.slots_count);
        std::size_t remaining = storage_.slots_count;
        for (;;) {
            probe_span_t const span = span_at_(storage_.headers, slot, remaining);
            hash_bucket_mask_t const before_stop = hash_bits_below_first(span.stops);
            hash_bucket_mask_t candidates = span.live & before_stop;
            while (candidates != 0) {
                unsigned const bit = static_cast<unsigned>(std::countr_zero(candidates));
                if (equals_(key, storage_.keys[slot + bit])) {
                    visit(slot + bit);
                    hash_bucket_mask_t const ahead = ~hash_bucket_mask_t{1} << bit;
                    candidates =
                        span_at_(storage_.headers, slot, remaining).live & before_stop & ahead;
                } else {
                    candidates &= candidates - 1;
                }
            }
            if (span.stops != 0)
                return;
            remaining -= span.length;
            if (remaining == 0)
                return;
            slot = (slot + span.length) & mask;
        }
    }

    // The insertion probe: replaces the equal element if the run holds one;
    // otherwise places the element into the run's first tombstone, or into the
    // slot that ends the run. A tombstone is taken only once the whole run has
    // been ruled out, so an equal element further along is never duplicated.
    // A free home slot ends the run at once and needs no comparison.
    [[gnu::always_inline]] inline upsert_result_t probe_to_upsert_(E&& element) noexcept {
        if (storage_.slots_count == 0)
            return upsert_result_t::no_slot_k;
        std::size_t const slot = home_(element, storage_.slots_count);
        hash_bucket_head_t const head = storage_.headers[slot >> hash_bucket_shift_k];
        hash_bucket_mask_t const bit = hash_bucket_mask_t{1} << (slot & (hash_bucket_slots_k - 1));
        if ((hash_populations(head) | hash_deletions(head)) & bit) [[unlikely]]
            return probe_to_upsert_along_(std::move(element), slot);
        place_(storage_, slot, std::move(element));
        return upsert_result_t::inserted_k;
    }

    upsert_result_t probe_to_upsert_along_(E&& element, std::size_t slot) noexcept {
        std::size_t const mask = storage_.slots_count - 1;
        std::size_t remaining = storage_.slots_count;
        std::size_t tombstone = npos_k;
        for (;;) {
            probe_span_t const span = span_at_(storage_.headers, slot, remaining);
            hash_bucket_mask_t const before_stop = hash_bits_below_first(span.stops);
            for (hash_bucket_mask_t candidates = span.live & before_stop; candidates != 0;
                 candidates &= candidates - 1) {
                std::size_t const found =
                    slot + static_cast<std::size_t>(std::countr_zero(candidates));
                if (equals_(element, storage_.keys[found])) {
                    storage_.keys[found] = std::move(element);
                    return upsert_result_t::updated_k;
                }
            }
            hash_bucket_mask_t const tombstones = span.tombstones & before_stop;
            if (tombstone == npos_k && tombstones != 0)
                tombstone = slot + static_cast<std::size_t>(std::countr_zero(tombstones));
            if (span.stops != 0) {
                std::size_t const target =
                    tombstone != npos_k
                        ? tombstone
                        : slot + static_cast<std::size_t>(std::countr_zero(span.stops));
                place_(storage_, target, std::move(element));
                return upsert_result_t::inserted_k;
            }
            remaining -= span.length;
            if (remaining == 0)
                break;
            slot = (slot + span.length) & mask;
        }
        if (tombstone == npos_k)
            return upsert_result_t::no_slot_k;
        place_(storage_, tombstone, std::move(element));
        return upsert_result_t::inserted_k;
    }

    // Takes the first free or deleted slot from the element's home; compares
    // nothing. The caller guarantees uniqueness and room.
    void probe_to_insert_(storage_t& storage, E&& element) noexcept {
        std::size_t const slot = first_vacant_(storage, home_(element, storage.slots_count));
        if (slot != npos_k)
            place_(storage, slot, std::move(element));
    }

    // The first free or deleted slot from `slot` on, or `npos_k` after a
    // full circle without one.
    static std::size_t first_vacant_(storage_t const& storage, std::size_t slot) noexcept {
        std::size_t const mask = storage.slots_count - 1;
        std::size_t remaining = storage.slots_count;
        while (remaining != 0) {
            unsigned const offset = static_cast<unsigned>(slot & (hash_bucket_slots_k - 1));
            std::size_t length = hash_bucket_slots_k - offset;
            hash_bucket_mask_t vacant =
                hash_vacant_mask(storage.headers[slot >> hash_bucket_shift_k]) >> offset;
            if (length > remaining) [[unlikely]] {
                vacant &= (hash_bucket_mask_t{1} << remaining) - 1;
                length = remaining;
            }
            if (vacant != 0)
                return slot + static_cast<std::size_t>(std::countr_zero(vacant));
            remaining -= length;
            slot = (slot + length) & mask;
        }
        return npos_k;
    }

    // Moves the element at `slot`, if it is live and equal to the key, into
    // the first tombstone from the key's `home`, if that lies before it.
    template <typename K>
    void advance_own_element_(K const& key, std::size_t home, std::size_t slot) noexcept {
        hash_bucket_mask_t const bit = hash_bucket_mask_t{1} << (slot & (hash_bucket_slots_k - 1));
        if ((hash_live_mask(storage_.headers[slot >> hash_bucket_shift_k]) & bit) == 0 ||
            !equals_(key, storage_.keys[slot]))
            return;
        std::size_t const mask = storage_.slots_count - 1;
        std::size_t const target = first_vacant_(storage_, home);
        if (((target - home) & mask) >= ((slot - home) & mask))
            return;
        place_(storage_, target, std::move(storage_.keys[slot]));
        erase_slot_(slot);
    }

    // The number of slots from `slot` to the first free (or locked) slot, or
    // `npos_k` when there are more than `budget` of them or no such slot.
    std::size_t run_length_(std::size_t slot, std::size_t budget) const noexcept {
        std::size_t const mask = storage_.slots_count - 1;
        std::size_t remaining = budget < storage_.slots_count ? budget + 1 : storage_.slots_count;
        std::size_t length = 0;
        while (remaining != 0) {
            probe_span_t const span = span_at_(storage_.headers, slot, remaining);
            if (span.stops != 0)
                return length + static_cast<std::size_t>(std::countr_zero(span.stops));
            length += span.length;
            remaining -= span.length;
            slot = (slot + span.length) & mask;
        }
        return npos_k;
    }

    static void place_(storage_t& storage, std::size_t slot, E&& element) noexcept {
        ::new (static_cast<void*>(storage.keys + slot)) E(std::move(element));
        hash_bucket_head_t& head = storage.headers[slot >> hash_bucket_shift_k];
        hash_bucket_mask_t const bit = hash_bucket_mask_t{1} << (slot & (hash_bucket_slots_k - 1));
        storage.deleted_count -= (hash_tombstone_mask(head) & bit) ? 1 : 0;
        hash_mark_populated(head, bit);
        ++storage.populated_count;
    }

    void erase_slot_(std::size_t slot) noexcept {
        std::destroy_at(storage_.keys + slot);
        hash_mark_deleted(storage_.headers[slot >> hash_bucket_shift_k],
                          hash_bucket_mask_t{1} << (slot & (hash_bucket_slots_k - 1)));
        --storage_.populated_count;
        ++storage_.deleted_count;
    }

    storage_t storage_;
    [[no_unique_address]] H hasher_;
    [[no_unique_address]] Q equals_;
};

} // namespace zephlon::tavrix
