// The monotonic engine: a multi-version store in which a reader always sees
// the latest committed state, and its transactions.
//
// Every key owns one chain of versions in `entries_` (one collection entry
// per key: a hash-table slot or a tree node). The chain's head is stored in
// the entry itself, further versions in singly linked nodes behind it.
// Invariants once any operation has returned:
//   - every chain holds at least one version, and no generation occurs twice
//     in one chain;
//   - at most one version of a chain is committed (the visible version); all
//     others are uncommitted, each the staged write of one transaction;
//   - `visible_count_` counts the chains with a visible version and
//     `visible_deleted_count_` those whose visible version is a tombstone, so
//     `size()` is their difference;
//   - a transaction that is pending holds its writes privately (`changes_`,
//     all under its current generation); one that is staged holds none
//     privately and has exactly one uncommitted version, under its
//     generation, in the chain of every key it lists as changed.
//
// A key that is only ever written directly costs one collection entry: a
// direct write overwrites the visible version in place or retires it. Staging
// does every allocation that publishing needs, so `commit` cannot fail once
// its validation has passed.
//
// Locking: none inside. The sharing wrapper around the store takes the store
// (or partition) lock: shared for reads, watches and a transaction's reads
// and erase (which writes only the private write set); exclusive for direct
// writes, clear, window erases, opening a transaction, a transaction's window
// erase, stage, commit, rollback, reset, and destroying a staged transaction.
// A transaction's `upsert` touches only private state and needs no lock; one
// transaction is entered by one caller at a time. The generation and commit
// counters are the only atomic fields: only exclusive holders advance them,
// and anyone may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tavrix/basic_vector.hpp"
#include "tavrix/shared.hpp"
#include "tavrix/snapshot_clock.hpp"
#include "tavrix/versioning.hpp"

namespace zephlon::tavrix {

template <typename Collection>
class monotonic_store {
  public:
    using collection_t = Collection;
    using value_t = typename owned_value_of<Collection>::type;
    using storage_t = versioned_storage_for<Collection, value_t>;
    using versioning_t = typename storage_t::versioning_t;
    using identifier_t = typename versioning_t::identifier_t;
    using watch_t = typename versioning_t::watch_t;
    using watched_identifier_t = typename versioning_t::watched_identifier_t;
    using comparator_t = typename storage_t::addressing_source_t;
    using allocator_t = typename Collection::allocator_t;
    using clock_t = no_clock_t;

    static constexpr isolation_t isolation_k = isolation_t::monotonic_atomic_view_k;
    static constexpr bool is_ordered_k = storage_t::ordered_k;

    // One version of one element, as the engine keeps it in a chain and in a
    // transaction's write set alike: the payload, and one word holding the writer's
    // generation and two flags, tombstone and committed. The stamp a version
    // was published under is not kept: nothing in this engine reads it (a
    // chain's one committed version is its visible version), and entries one
    // word shorter keep lookups in a large store close to the bare
    // collection's and a small write set within the allocator's fast path.
    // Generations are counted from 1 and never reach the flag bits.
    class versioned_t {
      public:
        value_t payload{};

        versioned_t() noexcept = default;
        versioned_t(value_t&& element, generation_t generation, presence_t presence,
                    bool committed) noexcept
            : payload(std::move(element)), word_(pack_(generation, presence, committed)) {}

        generation_t generation() const noexcept {
            return static_cast<generation_t>(word_ & generation_mask_k);
        }
        bool erased() const noexcept { return (word_ & erased_bit_k) != 0; }
        bool visible() const noexcept { return (word_ & committed_bit_k) != 0; }
        bool readable() const noexcept {
            return (word_ & (committed_bit_k | erased_bit_k)) == committed_bit_k;
        }
        presence_t presence() const noexcept {
            return erased() ? presence_t::erased_k : presence_t::present_k;
        }
        void publish() noexcept { word_ |= committed_bit_k; }

        // A staged version handed to another writer.
        void regenerate(generation_t generation) noexcept {
            word_ = pack_(generation, presence(), false);
        }

        // Turns a write into a tombstone where it stands; a map's value goes
        // at once.
        void bury() noexcept {
            word_ |= erased_bit_k;
            if constexpr (is_mapping_v<value_t>)
                payload.mapped = typename value_t::mapped_type();
        }

        // Versions are found by the key of their payload: every collection of
        // the engine holds at most one version per key.
        friend constexpr decltype(auto) identifier_of(versioned_t const& version) noexcept {
            return identifier_of(version.payload);
        }

      private:
        static constexpr std::uint64_t committed_bit_k = std::uint64_t{1} << 63;
        static constexpr std::uint64_t erased_bit_k = std::uint64_t{1} << 62;
        static constexpr std::uint64_t generation_mask_k = erased_bit_k - 1;

        static std::uint64_t pack_(generation_t generation, presence_t presence,
                                   bool committed) noexcept {
            return (static_cast<std::uint64_t>(generation) & generation_mask_k) |
                   (presence == presence_t::erased_k ? erased_bit_k : 0) |
                   (committed ? committed_bit_k : 0);
        }

        std::uint64_t word_ = 0;
    };

    struct version_node_t {
        versioned_t entry;
        version_node_t* next = nullptr;
    };

    template <typename X>
    using allocator_for_t = typename std::allocator_traits<allocator_t>::template rebind_alloc<X>;
    using version_allocator_t = allocator_for_t<version_node_t>;

    static_assert(std::is_empty_v<version_allocator_t> &&
                      std::is_nothrow_default_constructible_v<version_allocator_t>,
                  "chains free their nodes through an allocator they make on the spot");

    // One key's versions: the head in the collection entry, the rest behind it.
    struct versioned_chain_t {
        versioned_t head;
        version_node_t* others = nullptr;
        [[no_unique_address]] version_allocator_t allocator{};

        explicit versioned_chain_t(versioned_t&& first) noexcept : head(std::move(first)) {}
        versioned_chain_t(versioned_chain_t&& other) noexcept
            : head(std::move(other.head)), others(std::exchange(other.others, nullptr)) {}
        versioned_chain_t& operator=(versioned_chain_t&& other) noexcept {
            if (this != &other) {
                release_others();
                head = std::move(other.head);
                others = std::exchange(other.others, nullptr);
            }
            return *this;
        }
        versioned_chain_t(versioned_chain_t const&) = delete;
        versioned_chain_t& operator=(versioned_chain_t const&) = delete;
        ~versioned_chain_t() noexcept { release_others(); }

        void release_others() noexcept {
            while (version_node_t* node = others) {
                others = node->next;
                std::destroy_at(node);
                allocator.deallocate(node, 1);
            }
        }
    };

    using versioned_chains_t = typename storage_t::template rebind<versioned_chain_t>;
    using versioned_set_t = typename storage_t::template rebind<versioned_t>;
    using watches_vector_t =
        basic_vector<watched_identifier_t, allocator_for_t<watched_identifier_t>>;
    using changed_identifiers_vector_t = basic_vector<identifier_t, allocator_for_t<identifier_t>>;

    enum class detach_outcome_t : std::uint8_t {
        not_found_k = 0,
        detached_k = 1,
        detached_and_emptied_k = 2,
    };

    class transaction_t;

    explicit monotonic_store(comparator_t comparator = comparator_t(),
                             allocator_t allocator = allocator_t()) noexcept
        : entries_(storage_t::template build<versioned_chain_t>(comparator, allocator)) {}

    static expected<monotonic_store> make(comparator_t comparator = comparator_t(),
                                          allocator_t allocator = allocator_t()) noexcept {
        return expected<monotonic_store>(monotonic_store(comparator, allocator));
    }

    monotonic_store(monotonic_store&& other) noexcept
        : spare_versions_(std::exchange(other.spare_versions_, nullptr)),
          entries_(std::move(other.entries_)), generation_(other.generation_),
          commits_(other.commits_), visible_count_(std::exchange(other.visible_count_, 0)),
          visible_deleted_count_(std::exchange(other.visible_deleted_count_, 0)),
          removals_(other.removals_) {}

    monotonic_store(monotonic_store const&) = delete;
    monotonic_store& operator=(monotonic_store const&) = delete;
    monotonic_store& operator=(monotonic_store&&) = delete;

    ~monotonic_store() noexcept {
        entries_.clear();
        release_spare_versions_();
    }

    /* ---- reads ---------------------------------------------------------- */

    std::size_t size() const noexcept { return visible_count_ - visible_deleted_count_; }

    template <typename K>
    expected<bool> contains(K const& comparable) const noexcept {
        return expected<bool>(readable_of_(comparable) != nullptr);
    }

    template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
    status_t find(K const& comparable, Found&& callback_found = Found(),
                  Missing&& callback_missing = Missing()) const noexcept {
        versioned_t const* readable = readable_of_(comparable);
        if (!readable) {
            callback_missing();
            return status_t::key_not_found_k;
        }
        callback_found(readable->payload);
        return status_t::success_k;
    }

    template <typename Callback>
    status_t for_each(Callback&& callback) const noexcept {
        for (versioned_chain_t const& chain : entries_)
            if (versioned_t const* readable = readable_version_(chain))
                callback(readable->payload);
        return status_t::success_k;
    }

    /* ---- direct writes -------------------------------------------------- */

    // Publishes at once, under a stamp of its own. On failure the element is
    // handed back in `value`.
    status_t upsert(value_t&& value) noexcept {
        generation_t const generation = next_generation_();
        next_commit_stamp_();
        auto position = entries_.find(identifier_of(value));
        if (position != entries_.end())
            return publish_directly_(*position, value, generation);
        versioned_chain_t chain(
            versioned_t(std::move(value), generation, presence_t::present_k, true));
        if (failed(insert_chain_(chain))) {
            value = std::move(chain.head.payload);
            return status_t::out_of_memory_heap_k;
        }
        ++visible_count_;
        return status_t::success_k;
    }

    // The batch lands as one unit: one private transaction, one commit stamp.
    template <typename Iterator>
    status_t upsert(Iterator first, Iterator last) noexcept {
        return commit_each_(first, last, [](transaction_t& batch, auto&& element) noexcept {
            return batch.upsert(std::move(element));
        });
    }

    template <typename Inserted = no_op<>, typename Existing = no_op<>>
    status_t insert_if_missing(value_t&& value, Inserted&& callback_inserted = Inserted(),
                               Existing&& callback_existing = Existing()) noexcept {
        if (versioned_t const* readable = readable_of_(identifier_of(value))) {
            callback_existing(readable->payload);
            return status_t::success_k;
        }
        expected<identifier_t> key = copy_safely(identifier_of(value));
        if (!key)
            return key.status();
        if (failed(upsert(std::move(value))))
            return status_t::out_of_memory_heap_k;
        callback_inserted(readable_of_(*key)->payload);
        return status_t::success_k;
    }

    // Retires the visible version in place: no tombstone is written, and
    // transactions' staged versions of the key stay. An element
    // `callback_found` refuses (`offer`) stays in the store.
    template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
    status_t erase(K const& comparable, Found&& callback_found = Found(),
                   Missing&& callback_missing = Missing()) noexcept {
        auto position = entries_.find(comparable);
        versioned_t const* readable =
            position == entries_.end() ? nullptr : readable_version_(*position);
        if (!readable) {
            callback_missing();
            return status_t::key_not_found_k;
        }
        status_t const taken = offer(callback_found, readable->payload);
        if (failed(taken))
            return taken;
        note_removal_();
        if (retire_visible_(*position) == detach_outcome_t::detached_and_emptied_k)
            entries_.erase(position);
        return status_t::success_k;
    }

    status_t clear() noexcept {
        if (holds_staged_versions_())
            return status_t::operation_not_permitted_k;
        if (size() != 0)
            note_removal_();
        entries_.clear();
        visible_count_ = 0;
        visible_deleted_count_ = 0;
        return status_t::success_k;
    }

    expected<transaction_t> transaction() noexcept {
        return expected<transaction_t>(transaction_t(*this));
    }

    /* ---- ordered form --------------------------------------------------- */

    comparator_t key_comp() const noexcept requires storage_t::ordered_k {
        return entries_.key_comp().comparator;
    }

    template <typename Found = no_op<>, typename Missing = no_op<>>
    requires storage_t::ordered_k status_t smallest(Found&& callback_found = Found(),
                                                    Missing&& callback_missing = Missing())
    const noexcept {
        return first_readable_from_(entries_.begin(), callback_found, callback_missing);
    }

    template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
    requires storage_t::ordered_k status_t lower_bound(K const& comparable,
                                                       Found&& callback_found = Found(),
                                                       Missing&& callback_missing = Missing())
    const noexcept {
        return first_readable_from_(entries_.lower_bound(comparable), callback_found,
                                    callback_missing);
    }

    template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
    requires storage_t::ordered_k status_t upper_bound(K const& comparable,
                                                       Found&& callback_found = Found(),
                                                       Missing&& callback_missing = Missing())
    const noexcept {
        return first_readable_from_(entries_.upper_bound(comparable), callback_found,
                                    callback_missing);
    }

    // Positions of a resumable walk. A position names a chain of the tree, and
    // stays valid while no chain enters or leaves it (nodes never move); the
    // caller knows when that holds. `first_readable_from` answers as
    // `lower_bound` does for the key at `position`, and tells where the
    // element it handed out stands.
    using position_t = decltype(std::declval<versioned_chains_t const&>().begin());

    position_t first_position() const noexcept requires storage_t::ordered_k { return entries_.begin(); }

    template <typename K>
    requires storage_t::ordered_k position_t position_at(K const& comparable) const noexcept {
        return entries_.lower_bound(comparable);
    }

    template <typename K>
    requires storage_t::ordered_k position_t position_after(K const& comparable) const noexcept {
        return entries_.upper_bound(comparable);
    }

    template <typename Found, typename Missing>
    requires storage_t::ordered_k status_t first_readable_from(position_t position, Found&& callback_found,
                                                               Missing&& callback_missing,
                                                               position_t& handed_at) const noexcept {
        for (; position != entries_.end(); ++position) {
            if (versioned_t const* readable = readable_version_(*position)) {
                handed_at = position;
                callback_found(readable->payload);
                return status_t::success_k;
            }
        }
        callback_missing();
        return status_t::key_not_found_k;
    }

    // From one descent: the first readable element at or after `comparable`
    // to `first`, and, when `first` answers true, the readable element after
    // it to `second`. Either is skipped when there is none.
    template <typename K, typename First, typename Second>
    requires storage_t::ordered_k void lower_bound_and_next(K const& comparable, First&& first,
                                                            Second&& second) const noexcept {
        auto position = entries_.lower_bound(comparable);
        for (; position != entries_.end(); ++position)
            if (versioned_t const* readable = readable_version_(*position)) {
                no_op<> none;
                if (first(readable->payload))
                    (void)first_readable_from_(++position, second, none);
                return;
            }
    }

    // Works on the position it found, so it needs no copy of the key. An
    // element `callback_found` refuses (`offer`) stays in the store.
    template <typename Found = no_op<>, typename Missing = no_op<>>
    requires storage_t::ordered_k status_t pop_smallest(Found&& callback_found = Found(),
                                                        Missing&& callback_missing = Missing())
    noexcept {
        for (auto position = entries_.begin(); position != entries_.end(); ++position) {
            versioned_t const* readable = readable_version_(*position);
            if (!readable)
                continue;
            status_t const taken = offer(callback_found, readable->payload);
            if (failed(taken))
                return taken;
            note_removal_();
            if (retire_visible_(*position) == detach_outcome_t::detached_and_emptied_k)
                entries_.erase(position);
            return status_t::success_k;
        }
        callback_missing();
        return status_t::key_not_found_k;
    }

    // Window erases retire visible versions in place; the callback sees each
    // live element before it goes.
    template <typename Callback = no_op<>>
    requires storage_t::ordered_k status_t erase_range(identifier_t const& lower,
                                                       identifier_t const& upper,
                                                       Callback&& callback = Callback())
    noexcept {
        if (key_comp()(lower, upper))
            retire_between_(entries_.lower_bound(lower), entries_.lower_bound(upper), callback);
        return status_t::success_k;
    }

    template <typename Callback = no_op<>>
    requires storage_t::ordered_k status_t erase_from(identifier_t const& lower,
                                                      Callback&& callback = Callback())
    noexcept {
        retire_between_(entries_.lower_bound(lower), entries_.end(), callback);
        return status_t::success_k;
    }

    template <typename Callback = no_op<>>
    requires storage_t::ordered_k status_t erase_up_to(identifier_t const& upper,
                                                       Callback&& callback = Callback())
    noexcept {
        retire_between_(entries_.begin(), entries_.lower_bound(upper), callback);
        return status_t::success_k;
    }

    /* ---- read-only views for validators and diagnostics ---------------- */

    versioned_chains_t const& chains() const noexcept { return entries_; }

    // Whether some transaction has a version staged here: what makes `clear`
    // refuse.
    bool holds_staged_versions_() const noexcept {
        for (versioned_chain_t const& chain : entries_)
            if (holds_staged_version_(chain))
                return true;
        return false;
    }
    std::size_t visible_count() const noexcept { return visible_count_; }
    std::size_t visible_deleted_count() const noexcept { return visible_deleted_count_; }
    generation_t generation() const noexcept { return atomic_load(generation_); }
    generation_t commits() const noexcept { return atomic_load(commits_); }

  private:
    static versioned_t const* visible_version_(versioned_chain_t const& chain) noexcept {
        return visible_version_(const_cast<versioned_chain_t&>(chain));
    }

    // A key written only directly has its readable version in the head; the
    // walk behind it stays out of the way of every lookup.
    static versioned_t const* readable_version_(versioned_chain_t const& chain) noexcept {
        if (chain.head.readable()) [[likely]]
            return &chain.head;
        if (chain.head.visible() || !chain.others)
            return nullptr;
        versioned_t const* visible = visible_among_others_(chain);
        return visible && !visible->erased() ? visible : nullptr;
    }

    static versioned_t* visible_version_(versioned_chain_t& chain) noexcept {
        if (chain.head.visible()) [[likely]]
            return &chain.head;
        return visible_among_others_(chain);
    }

    [[gnu::noinline]] static versioned_t*
    visible_among_others_(versioned_chain_t const& chain) noexcept {
        for (version_node_t* node = chain.others; node; node = node->next)
            if (node->entry.visible())
                return &node->entry;
        return nullptr;
    }

    static bool holds_staged_version_(versioned_chain_t const& chain) noexcept {
        if (!chain.head.visible())
            return true;
        for (version_node_t const* node = chain.others; node; node = node->next)
            if (!node->entry.visible())
                return true;
        return false;
    }

    static versioned_t* version_of_(versioned_chain_t& chain, generation_t generation) noexcept {
        if (chain.head.generation() == generation)
            return &chain.head;
        for (version_node_t* node = chain.others; node; node = node->next)
            if (node->entry.generation() == generation)
                return &node->entry;
        return nullptr;
    }

    static std::size_t tombstones_in_(versioned_t const& version) noexcept {
        return version.erased() ? 1 : 0;
    }

    // What a watch sees of a key: an absent key and a tombstone look alike.
    // A live key is told apart by its version's generation, which every
    // write renews. An unreadable one has no version left to tell by: a key
    // inserted and removed again between the watch and the validation leaves
    // it exactly as it was. So its shape carries the store's removal count
    // instead, which moves whenever any key stops being readable: a change of
    // the watched key is never missed, at the price of a conflict when some
    // other key of the store was removed meanwhile.
    watch_t watch_shape_(versioned_t const* visible) const noexcept {
        if (!visible || visible->erased())
            return watch_t{removals_, presence_t::erased_k};
        return watch_t{visible->generation(), presence_t::present_k};
    }

    // Under the exclusive lock, as a readable key is retired or buried; read
    // by watches under the shared lock.
    void note_removal_() noexcept { ++removals_; }

    // A placeholder's or a tombstone's payload: the key, paired with a
    // default value in a map.
    static value_t payload_of_key_(identifier_t&& key) noexcept {
        if constexpr (is_mapping_v<value_t>)
            return value_t(std::move(key));
        else
            return std::move(key);
    }

    template <typename K>
    versioned_chain_t* find_chain_(K const& comparable) noexcept {
        auto position = entries_.find(comparable);
        return position == entries_.end() ? nullptr : &*position;
    }

    template <typename K>
    versioned_chain_t const* find_chain_(K const& comparable) const noexcept {
        auto position = entries_.find(comparable);
        return position == entries_.end() ? nullptr : &*position;
    }

    template <typename K>
    versioned_t const* visible_of_(K const& comparable) const noexcept {
        versioned_chain_t const* chain = find_chain_(comparable);
        return chain ? visible_version_(*chain) : nullptr;
    }

    template <typename K>
    versioned_t const* readable_of_(K const& comparable) const noexcept {
        versioned_chain_t const* chain = find_chain_(comparable);
        return chain ? readable_version_(*chain) : nullptr;
    }

    // Every caller that draws holds the store's exclusive lock, so a relaxed
    // load and store advance a counter as an atomic increment would, while
    // readers without the lock still see whole values; a locked add would
    // fence the processor on every direct write.
    static generation_t advance_(generation_t& counter) noexcept {
        generation_t const next = atomic_load(counter) + 1;
        atomic_store(counter, next);
        return next;
    }
    generation_t next_generation_() noexcept { return advance_(generation_); }
    generation_t next_commit_stamp_() noexcept { return advance_(commits_); }

    // On failure the chain is left with the caller, untouched.
    status_t insert_chain_(versioned_chain_t& chain) noexcept {
        if constexpr (storage_t::ordered_k) {
            return entries_.upsert(std::move(chain)).failed() ? status_t::out_of_memory_heap_k
                                                              : status_t::success_k;
        } else {
            if (entries_.reserve_more(1) == versioned_chains_t::reserve_result_t::failed_k)
                return status_t::out_of_memory_heap_k;
            entries_.emplace(std::move(chain), assume_reserved_t{}, assume_unique_t{});
            return status_t::success_k;
        }
    }

    static version_node_t* make_version_node_(versioned_t&& entry, version_node_t* next) noexcept {
        version_allocator_t allocator;
        version_node_t* node = allocate_or_null(allocator, 1);
        if (node)
            ::new (static_cast<void*>(node)) version_node_t{std::move(entry), next};
        return node;
    }

    static void free_version_node_(version_node_t* node) noexcept {
        std::destroy_at(node);
        version_allocator_t().deallocate(node, 1);
    }

    status_t publish_directly_(versioned_chain_t& chain, value_t& value,
                               generation_t generation) noexcept {
        if (versioned_t* visible = visible_version_(chain)) {
            visible_deleted_count_ -= tombstones_in_(*visible);
            *visible = versioned_t(std::move(value), generation, presence_t::present_k, true);
            return status_t::success_k;
        }
        // Only staged versions so far: the direct write becomes the visible
        // one, right behind the head.
        versioned_t version(std::move(value), generation, presence_t::present_k, true);
        version_node_t* node = make_version_node_(std::move(version), chain.others);
        if (!node) {
            value = std::move(version.payload);
            return status_t::out_of_memory_heap_k;
        }
        chain.others = node;
        ++visible_count_;
        return status_t::success_k;
    }

    // `detached_and_emptied_k` leaves the head in place: the caller removes
    // the whole chain, taking the head out first when it needs it.
    static detach_outcome_t chain_detach_(versioned_chain_t& chain, generation_t generation,
                                          versioned_t* destination) noexcept {
        if (!chain.others)
            return chain.head.generation() == generation ? detach_outcome_t::detached_and_emptied_k
                                                         : detach_outcome_t::not_found_k;
        for (version_node_t** link = &chain.others; *link; link = &(*link)->next) {
            version_node_t* node = *link;
            if (node->entry.generation() != generation)
                continue;
            *link = node->next;
            if (destination)
                *destination = std::move(node->entry);
            free_version_node_(node);
            return detach_outcome_t::detached_k;
        }
        if (chain.head.generation() != generation)
            return detach_outcome_t::not_found_k;
        if (destination)
            *destination = std::move(chain.head);
        version_node_t* promoted = chain.others;
        chain.head = std::move(promoted->entry);
        chain.others = promoted->next;
        free_version_node_(promoted);
        return detach_outcome_t::detached_k;
    }

    // Removes one key's version of `generation`, and the key's chain with it
    // when that was its last version.
    detach_outcome_t chain_discard_(identifier_t const& identifier, generation_t generation,
                                    versioned_t* destination) noexcept {
        auto position = entries_.find(identifier);
        if (position == entries_.end())
            return detach_outcome_t::not_found_k;
        detach_outcome_t const outcome = chain_detach_(*position, generation, destination);
        if (outcome != detach_outcome_t::detached_and_emptied_k)
            return outcome;
        if (destination)
            storage_t::extract_payload(entries_, identifier, *destination);
        else
            entries_.erase(position);
        return outcome;
    }

    detach_outcome_t retire_visible_(versioned_chain_t& chain) noexcept {
        versioned_t* visible = visible_version_(chain);
        if (!visible)
            return detach_outcome_t::not_found_k;
        --visible_count_;
        visible_deleted_count_ -= tombstones_in_(*visible);
        return chain_detach_(chain, visible->generation(), nullptr);
    }

    // Checks for the version to publish before retiring anything, so a key
    // listed without an installed version never loses its visible one.
    unmask_outcome_t unmask_and_compact_(identifier_t const& identifier,
                                         generation_t generation_to_unmask) noexcept {
        versioned_chain_t* chain = find_chain_(identifier);
        if (!chain)
            return unmask_outcome_t::version_missing_k;
        versioned_t* visible = visible_version_(*chain);
        if (visible && visible->generation() == generation_to_unmask)
            return unmask_outcome_t::already_published_k;
        if (!version_of_(*chain, generation_to_unmask))
            return unmask_outcome_t::version_missing_k;
        bool const was_readable = visible && !visible->erased();
        if (visible)
            retire_visible_(*chain);
        versioned_t* unmasked = version_of_(*chain, generation_to_unmask);
        if (was_readable && unmasked->erased())
            note_removal_();
        unmasked->publish();
        ++visible_count_;
        visible_deleted_count_ += tombstones_in_(*unmasked);
        return unmask_outcome_t::unmasked_k;
    }

    std::size_t spare_versions_count_(std::size_t enough) const noexcept {
        std::size_t count = 0;
        for (version_node_t const* node = spare_versions_; node && count != enough;
             node = node->next)
            ++count;
        return count;
    }

    // All or nothing: a refused allocation gives back the nodes this call made.
    status_t reserve_spare_versions_(std::size_t wanted) noexcept {
        std::size_t const missing = wanted - spare_versions_count_(wanted);
        version_node_t* made = nullptr;
        for (std::size_t i = 0; i != missing; ++i) {
            version_node_t* node = make_version_node_(versioned_t(), made);
            if (!node) {
                release_list_(made);
                return status_t::out_of_memory_heap_k;
            }
            made = node;
        }
        while (version_node_t* node = made) {
            made = node->next;
            node->next = spare_versions_;
            spare_versions_ = node;
        }
        return status_t::success_k;
    }

    version_node_t* take_spare_version_() noexcept {
        version_node_t* node = spare_versions_;
        spare_versions_ = node->next;
        node->next = nullptr;
        return node;
    }

    static void release_list_(version_node_t* node) noexcept {
        while (node) {
            version_node_t* next = node->next;
            free_version_node_(node);
            node = next;
        }
    }

    void release_spare_versions_() noexcept {
        release_list_(std::exchange(spare_versions_, nullptr));
    }

    template <typename Iterator, typename Found, typename Missing>
    status_t first_readable_from_(Iterator position, Found& callback_found,
                                  Missing& callback_missing) const noexcept {
        for (; position != entries_.end(); ++position) {
            if (versioned_t const* readable = readable_version_(*position)) {
                callback_found(readable->payload);
                return status_t::success_k;
            }
        }
        callback_missing();
        return status_t::key_not_found_k;
    }

    // Chains that hold only staged versions are passed over; a chain left
    // empty leaves the tree, the walk going on at its successor.
    template <typename Iterator, typename Callback>
    void retire_between_(Iterator position, Iterator stop, Callback& callback) noexcept {
        while (position != stop) {
            versioned_chain_t& chain = *position;
            if (versioned_t const* readable = readable_version_(chain)) {
                callback(readable->payload);
                note_removal_();
            }
            if (retire_visible_(chain) == detach_outcome_t::detached_and_emptied_k)
                position = entries_.erase(position).next;
            else
                ++position;
        }
    }

    template <typename Iterator, typename Write>
    status_t commit_each_(Iterator first, Iterator last, Write&& stage_one) noexcept {
        if (first == last)
            return status_t::success_k;
        transaction_t batch(*this);
        for (; first != last; ++first)
            if (failed(stage_one(batch, *first)))
                return status_t::out_of_memory_heap_k;
        status_t const staged = batch.stage();
        if (failed(staged))
            return staged;
        return batch.commit();
    }

    version_node_t* spare_versions_ = nullptr;
    versioned_chains_t entries_;
    generation_t generation_ = 0;
    generation_t commits_ = 0;
    std::size_t visible_count_ = 0;
    std::size_t visible_deleted_count_ = 0;
    // How many times a key stopped being readable: what a watch of an
    // unreadable key compares (`watch_shape_`).
    generation_t removals_ = 0;

  public:
    /* ---------------------------------------------------------------------
     * A transaction: private writes read back over the latest committed
     * state, watches, and two-phase completion (stage, then commit). Writes
     * are refused while staged: stage installs exactly the writes recorded
     * before it, and commit and rollback act on exactly those.
     * ------------------------------------------------------------------- */
    class transaction_t {
      public:
        static constexpr bool is_ordered_k = storage_t::ordered_k;

        transaction_t(transaction_t&& other) noexcept
            : store_(std::exchange(other.store_, nullptr)), changes_(std::move(other.changes_)),
              watches_(std::move(other.watches_)),
              changed_identifiers_(std::move(other.changed_identifiers_)),
              generation_(other.generation_),
              staging_(std::exchange(other.staging_, staging_t::pending_k)) {}

        transaction_t& operator=(transaction_t&& other) noexcept {
            if (this == &other)
                return *this;
            withdraw_if_staged_();
            store_ = std::exchange(other.store_, nullptr);
            changes_ = std::move(other.changes_);
            watches_ = std::move(other.watches_);
            changed_identifiers_ = std::move(other.changed_identifiers_);
            generation_ = other.generation_;
            staging_ = std::exchange(other.staging_, staging_t::pending_k);
            return *this;
        }

        transaction_t(transaction_t const&) = delete;
        transaction_t& operator=(transaction_t const&) = delete;

        ~transaction_t() noexcept { withdraw_if_staged_(); }

        /* ---- reads: own writes first, then the committed state -------- */

        template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
        status_t find(K const& comparable, Found&& callback_found = Found(),
                      Missing&& callback_missing = Missing()) const noexcept {
            versioned_t const* own = own_version_(comparable);
            if (!own)
                return store_->find(comparable, callback_found, callback_missing);
            if (own->erased()) {
                callback_missing();
                return status_t::key_not_found_k;
            }
            callback_found(own->payload);
            return status_t::success_k;
        }

        template <typename K>
        expected<bool> contains(K const& comparable) const noexcept {
            if (versioned_t const* own = own_version_(comparable))
                return expected<bool>(!own->erased());
            return store_->contains(comparable);
        }

        // Ordered form: ascending key order. Hashed form: own writes first,
        // then the committed elements the transaction has not written.
        template <typename Callback>
        status_t for_each(Callback&& callback) const noexcept {
            if constexpr (storage_t::ordered_k) {
                auto cursor = merged_from_(changes_.begin(), store_->entries_.begin());
                while (value_t const* element = cursor.next())
                    callback(*element);
            } else {
                for (versioned_t const& own : changes_)
                    if (!own.erased())
                        callback(own.payload);
                for (versioned_chain_t const& chain : store_->entries_) {
                    versioned_t const* readable = readable_version_(chain);
                    if (readable && !own_version_(identifier_of(chain)))
                        callback(readable->payload);
                }
            }
            return status_t::success_k;
        }

        /* ---- writes into the private write set ------------------------ */

        // On failure nothing is recorded and the element is handed back.
        status_t upsert(value_t&& value) noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            expected<identifier_t> key = copy_safely(identifier_of(value));
            if (!key)
                return key.status();
            if (failed(changed_identifiers_.reserve(changed_identifiers_.size() + 1)))
                return status_t::out_of_memory_heap_k;
            versioned_t version(std::move(value), generation_, presence_t::present_k, false);
            if (failed(storage_t::upsert(changes_, std::move(version)))) {
                value = std::move(version.payload);
                return status_t::out_of_memory_heap_k;
            }
            changed_identifiers_.push_back(assume_reserved_t{}, std::move(*key));
            return status_t::success_k;
        }

        template <typename Found = no_op<>, typename Missing = no_op<>>
        status_t erase(identifier_t const& identifier, Found&& callback_found = Found(),
                       Missing&& callback_missing = Missing()) noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            if (versioned_t* own = own_version_(identifier)) {
                if (own->erased()) {
                    callback_missing();
                    return status_t::key_not_found_k;
                }
                return erase_own_(*own, callback_found);
            }
            versioned_t const* committed = store_->readable_of_(identifier);
            if (!committed) {
                callback_missing();
                return status_t::key_not_found_k;
            }
            return erase_committed_(*committed, callback_found);
        }

        // Watches what the store holds, whatever this transaction wrote.
        status_t watch(identifier_t const& identifier) noexcept {
            expected<identifier_t> key = copy_safely(identifier);
            if (!key)
                return key.status();
            watch_t const seen = store_->watch_shape_(store_->visible_of_(identifier));
            return watches_.push_back(watched_identifier_t{std::move(*key), seen});
        }

        /* ---- completion ----------------------------------------------- */

        status_t stage() noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            if (failed(storage_t::prepare(store_->entries_, changes_.size())))
                return status_t::out_of_memory_heap_k;
            if (failed(validate_watches_()))
                return status_t::read_conflict_k;
            std::size_t spares_wanted = 0;
            std::size_t visited = 0;
            for (versioned_t const& own : changes_) {
                if (store_->find_chain_(identifier_of(own)))
                    ++spares_wanted;
                else if (failed(place_placeholder_(identifier_of(own)))) {
                    withdraw_placeholders_(visited);
                    return status_t::out_of_memory_heap_k;
                }
                ++visited;
            }
            if (failed(store_->reserve_spare_versions_(spares_wanted))) {
                withdraw_placeholders_(visited);
                return status_t::out_of_memory_heap_k;
            }
            for (versioned_t& own : changes_)
                attach_(own);
            changes_.clear();
            staging_ = staging_t::staged_k;
            return status_t::success_k;
        }

        status_t validate_for_commit() const noexcept {
            if (staging_ != staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            return validate_watches_();
        }

        // Cannot fail. Draws the commit's stamp; the generation is renewed, so
        // versions written after this commit can never be mistaken for the
        // ones it published.
        void publish_under() noexcept {
            store_->next_commit_stamp_();
            for (identifier_t const& identifier : changed_identifiers_)
                store_->unmask_and_compact_(identifier, generation_);
            changed_identifiers_.clear();
            staging_ = staging_t::pending_k;
            generation_ = store_->next_generation_();
        }

        status_t commit() noexcept {
            status_t const permitted = validate_for_commit();
            if (failed(permitted))
                return permitted;
            publish_under();
            return status_t::success_k;
        }

        // Brings the installed versions back into the write set under a new
        // generation; pending afterwards whatever it reports. A write that
        // cannot be taken back is lost, and its key is no longer listed.
        status_t rollback() noexcept {
            if (staging_ != staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            generation_t const renewed = store_->next_generation_();
            status_t result = status_t::success_k;
            for (identifier_t const& identifier : changed_identifiers_) {
                versioned_t version;
                if (store_->chain_discard_(identifier, generation_, &version) ==
                    detach_outcome_t::not_found_k) {
                    // A repeated key was brought back by its first listing.
                    if (!own_version_(identifier) && succeeded(result))
                        result = status_t::consistency_k;
                    continue;
                }
                version.regenerate(renewed);
                if (failed(storage_t::upsert(changes_, std::move(version))))
                    result = status_t::out_of_memory_heap_k;
            }
            staging_ = staging_t::pending_k;
            generation_ = renewed;
            if (failed(result))
                forget_unwritten_keys_();
            return result;
        }

        void reset() noexcept {
            withdraw_if_staged_();
            watches_.clear();
            changes_.clear();
            changed_identifiers_.clear();
            staging_ = staging_t::pending_k;
            generation_ = store_->next_generation_();
        }

        /* ---- ordered form: positioned reads, walks, window erase ------ */

        // Report `success_k` whether or not an element was found: merged
        // walks over many partitions fold these statuses, and a partition
        // with nothing further is no failure.
        template <typename Found = no_op<>, typename Missing = no_op<>>
        requires storage_t::ordered_k status_t smallest(Found&& callback_found = Found(),
                                                        Missing&& callback_missing = Missing())
        const noexcept {
            return first_of_(merged_from_(changes_.begin(), store_->entries_.begin()),
                             callback_found, callback_missing);
        }

        template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
        requires storage_t::ordered_k status_t lower_bound(K const& comparable,
                                                           Found&& callback_found = Found(),
                                                           Missing&& callback_missing = Missing())
        const noexcept {
            return first_of_(merged_from_(changes_.lower_bound(comparable),
                                          store_->entries_.lower_bound(comparable)),
                             callback_found, callback_missing);
        }

        template <typename K, typename Found = no_op<>, typename Missing = no_op<>>
        requires storage_t::ordered_k status_t upper_bound(K const& comparable,
                                                           Found&& callback_found = Found(),
                                                           Missing&& callback_missing = Missing())
        const noexcept {
            return first_of_(merged_from_(changes_.upper_bound(comparable),
                                          store_->entries_.upper_bound(comparable)),
                             callback_found, callback_missing);
        }

        template <typename Callback>
        requires storage_t::ordered_k status_t range(identifier_t const& lower,
                                                     identifier_t const& upper, Callback&& callback)
        const noexcept {
            walk_(merged_from_(changes_.lower_bound(lower), store_->entries_.lower_bound(lower)),
                  below_(upper), callback);
            return status_t::success_k;
        }

        template <typename Callback>
        requires storage_t::ordered_k status_t range_from(identifier_t const& lower,
                                                          Callback&& callback)
        const noexcept {
            walk_(merged_from_(changes_.lower_bound(lower), store_->entries_.lower_bound(lower)),
                  everywhere_(), callback);
            return status_t::success_k;
        }

        template <typename Callback>
        requires storage_t::ordered_k status_t range_up_to(identifier_t const& upper,
                                                           Callback&& callback)
        const noexcept {
            walk_(merged_from_(changes_.begin(), store_->entries_.begin()), below_(upper),
                  callback);
            return status_t::success_k;
        }

        // Window erases record a tombstone for every element of the window as
        // this transaction sees it, all of them or, on failure, none.
        template <typename Callback = no_op<>>
        requires storage_t::ordered_k status_t erase_range(identifier_t const& lower,
                                                           identifier_t const& upper,
                                                           Callback&& callback = Callback())
        noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            if (!key_less_()(lower, upper))
                return status_t::success_k;
            return erase_walked_(
                merged_from_(changes_.lower_bound(lower), store_->entries_.lower_bound(lower)),
                below_(upper), callback);
        }

        template <typename Callback = no_op<>>
        requires storage_t::ordered_k status_t erase_from(identifier_t const& lower,
                                                          Callback&& callback = Callback())
        noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            return erase_walked_(
                merged_from_(changes_.lower_bound(lower), store_->entries_.lower_bound(lower)),
                everywhere_(), callback);
        }

        template <typename Callback = no_op<>>
        requires storage_t::ordered_k status_t erase_up_to(identifier_t const& upper,
                                                           Callback&& callback = Callback())
        noexcept {
            if (staging_ == staging_t::staged_k)
                return status_t::operation_not_permitted_k;
            return erase_walked_(merged_from_(changes_.begin(), store_->entries_.begin()),
                                 below_(upper), callback);
        }

        /* ---- read-only views for validators and diagnostics ----------- */

        monotonic_store const* store() const noexcept { return store_; }
        versioned_set_t const& changes() const noexcept { return changes_; }
        watches_vector_t const& watches() const noexcept { return watches_; }
        changed_identifiers_vector_t const& changed_identifiers() const noexcept {
            return changed_identifiers_;
        }
        generation_t generation() const noexcept { return generation_; }
        staging_t staging() const noexcept { return staging_; }

      private:
        friend class monotonic_store;

        explicit transaction_t(monotonic_store& store) noexcept
            : store_(&store), changes_(storage_t::template sibling<versioned_t>(store.entries_)),
              watches_(
                  allocator_for_t<watched_identifier_t>(storage_t::allocator_of(store.entries_))),
              changed_identifiers_(
                  allocator_for_t<identifier_t>(storage_t::allocator_of(store.entries_))),
              generation_(store.next_generation_()) {}

        template <typename K>
        versioned_t const* own_version_(K const& comparable) const noexcept {
            auto position = changes_.find(comparable);
            return position == changes_.end() ? nullptr : &*position;
        }

        template <typename K>
        versioned_t* own_version_(K const& comparable) noexcept {
            auto position = changes_.find(comparable);
            return position == changes_.end() ? nullptr : &*position;
        }

        template <typename Found>
        status_t erase_own_(versioned_t& own, Found& callback_found) noexcept {
            expected<identifier_t> key = copy_safely(identifier_of(own));
            if (!key)
                return key.status();
            if (failed(changed_identifiers_.reserve(changed_identifiers_.size() + 1)))
                return status_t::out_of_memory_heap_k;
            callback_found(own.payload);
            own.bury();
            changed_identifiers_.push_back(assume_reserved_t{}, std::move(*key));
            return status_t::success_k;
        }

        template <typename Found>
        status_t erase_committed_(versioned_t const& committed, Found& callback_found) noexcept {
            expected<identifier_t> key = copy_safely(identifier_of(committed.payload));
            if (!key)
                return key.status();
            if (failed(changed_identifiers_.reserve(changed_identifiers_.size() + 1)))
                return status_t::out_of_memory_heap_k;
            if (failed(record_tombstone_(identifier_of(committed.payload))))
                return status_t::out_of_memory_heap_k;
            callback_found(committed.payload);
            changed_identifiers_.push_back(assume_reserved_t{}, std::move(*key));
            return status_t::success_k;
        }

        // A tombstone for a key the write set does not hold yet.
        status_t record_tombstone_(identifier_t const& identifier) noexcept {
            expected<identifier_t> key = copy_safely(identifier);
            if (!key)
                return key.status();
            versioned_t tombstone(payload_of_key_(std::move(*key)), generation_,
                                  presence_t::erased_k, false);
            return failed(storage_t::upsert(changes_, std::move(tombstone)))
                       ? status_t::out_of_memory_heap_k
                       : status_t::success_k;
        }

        status_t validate_watches_() const noexcept {
            for (watched_identifier_t const& watched : watches_)
                if (store_->watch_shape_(store_->visible_of_(watched.identifier)) != watched.watch)
                    return status_t::read_conflict_k;
            return status_t::success_k;
        }

        status_t place_placeholder_(identifier_t const& identifier) noexcept {
            expected<identifier_t> key = copy_safely(identifier);
            if (!key)
                return key.status();
            versioned_chain_t chain(versioned_t(payload_of_key_(std::move(*key)), generation_,
                                                presence_t::present_k, false));
            return store_->insert_chain_(chain);
        }

        // The placeholders of the first `visited` writes; chains that existed
        // before hold no version of this generation and are left alone.
        void withdraw_placeholders_(std::size_t visited) noexcept {
            for (versioned_t const& own : changes_) {
                if (visited-- == 0)
                    return;
                store_->chain_discard_(identifier_of(own), generation_, nullptr);
            }
        }

        void attach_(versioned_t& own) noexcept {
            versioned_chain_t& chain = *store_->find_chain_(identifier_of(own));
            if (chain.head.generation() == generation_) {
                chain.head = std::move(own);
                return;
            }
            version_node_t* node = store_->take_spare_version_();
            node->entry = std::move(own);
            node->next = chain.others;
            chain.others = node;
        }

        // Keeps the changed keys that still have a write, in order.
        void forget_unwritten_keys_() noexcept {
            std::size_t kept = 0;
            for (std::size_t i = 0; i != changed_identifiers_.size(); ++i) {
                if (!own_version_(changed_identifiers_[i]))
                    continue;
                if (kept != i)
                    changed_identifiers_[kept] = std::move(changed_identifiers_[i]);
                ++kept;
            }
            while (changed_identifiers_.size() != kept)
                changed_identifiers_.pop_back();
        }

        void unstage_(std::size_t processed) noexcept {
            for (std::size_t i = 0; i != processed; ++i)
                store_->chain_discard_(changed_identifiers_[i], generation_, nullptr);
        }

        void withdraw_if_staged_() noexcept {
            if (store_ && staging_ == staging_t::staged_k)
                unstage_(changed_identifiers_.size());
            staging_ = staging_t::pending_k;
        }

        /* ---- the merged ordered view (ordered form) ------------------- */

        auto key_less_() const noexcept { return store_->entries_.key_comp().comparator; }

        auto below_(identifier_t const& upper) const noexcept {
            return [less = key_less_(), &upper](identifier_t const& key) noexcept {
                return less(key, upper);
            };
        }

        static auto everywhere_() noexcept {
            return [](identifier_t const&) noexcept { return true; };
        }

        // Merges the own writes with the readable committed chains in
        // ascending key order: an own write (a tombstone too) hides the
        // committed element of its key, and own tombstones are skipped.
        template <typename OwnIterator, typename ChainIterator>
        class merged_cursor_t {
          public:
            merged_cursor_t(transaction_t const& transaction, OwnIterator own,
                            ChainIterator chain) noexcept
                : less_(transaction.key_less_()), own_(own), own_end_(transaction.changes_.end()),
                  chain_(chain), chain_end_(transaction.store_->entries_.end()) {}

            value_t const* next() noexcept {
                for (;;) {
                    while (chain_ != chain_end_ && !readable_version_(*chain_))
                        ++chain_;
                    bool const own_done = own_ == own_end_;
                    bool const chain_done = chain_ == chain_end_;
                    if (own_done && chain_done)
                        return nullptr;
                    if (own_done ||
                        (!chain_done && less_(identifier_of(*chain_), identifier_of(*own_)))) {
                        versioned_t const* readable = readable_version_(*chain_);
                        ++chain_;
                        return &readable->payload;
                    }
                    if (!chain_done && !less_(identifier_of(*own_), identifier_of(*chain_)))
                        ++chain_;
                    versioned_t const& own = *own_;
                    ++own_;
                    if (!own.erased())
                        return &own.payload;
                }
            }

          private:
            comparator_t less_;
            OwnIterator own_;
            OwnIterator own_end_;
            ChainIterator chain_;
            ChainIterator chain_end_;
        };

        // The own side is always walked read-only, whatever `own` came as.
        template <typename OwnIterator, typename ChainIterator>
        auto merged_from_(OwnIterator own, ChainIterator chain) const noexcept {
            using own_iterator_t = decltype(changes_.begin());
            return merged_cursor_t<own_iterator_t, ChainIterator>(*this, own_iterator_t(own),
                                                                  chain);
        }

        template <typename Cursor, typename Found, typename Missing>
        static status_t first_of_(Cursor cursor, Found& callback_found,
                                  Missing& callback_missing) noexcept {
            if (value_t const* element = cursor.next())
                callback_found(*element);
            else
                callback_missing();
            return status_t::success_k;
        }

        template <typename Cursor, typename Within, typename Callback>
        static void walk_(Cursor cursor, Within const& within, Callback& callback) noexcept {
            for (value_t const* element = cursor.next(); element && within(identifier_of(*element));
                 element = cursor.next())
                callback(*element);
        }

        // Gathers the window's keys first, so the write set stays unchanged
        // while it is walked; then adds the tombstones of committed keys,
        // which can fail and are taken back if one does; then buries the own
        // writes of the window in place, which cannot fail.
        template <typename Cursor, typename Within, typename Callback>
        status_t erase_walked_(Cursor cursor, Within const& within, Callback& callback) noexcept {
            changed_identifiers_vector_t keys(changed_identifiers_.allocator());
            for (value_t const* element = cursor.next(); element && within(identifier_of(*element));
                 element = cursor.next()) {
                expected<identifier_t> key = copy_safely(identifier_of(*element));
                if (!key)
                    return key.status();
                if (failed(keys.push_back(std::move(*key))))
                    return status_t::out_of_memory_heap_k;
            }
            if (keys.empty())
                return status_t::success_k;
            if (failed(changed_identifiers_.reserve(changed_identifiers_.size() + keys.size())))
                return status_t::out_of_memory_heap_k;
            for (std::size_t i = 0; i != keys.size(); ++i) {
                if (own_version_(keys[i]))
                    continue;
                if (failed(record_tombstone_(keys[i]))) {
                    take_back_tombstones_(keys, i);
                    return status_t::out_of_memory_heap_k;
                }
            }
            for (identifier_t& key : keys) {
                versioned_t& own = *own_version_(key);
                if (own.erased())
                    callback(store_->readable_of_(key)->payload);
                else {
                    callback(own.payload);
                    own.bury();
                }
                changed_identifiers_.push_back(assume_reserved_t{}, std::move(key));
            }
            return status_t::success_k;
        }

        // The window's keys were all visible, so any tombstone among the
        // first `count` of them was added by this window erase.
        void take_back_tombstones_(changed_identifiers_vector_t const& keys,
                                   std::size_t count) noexcept {
            for (std::size_t i = 0; i != count; ++i) {
                versioned_t const* own = own_version_(keys[i]);
                if (own && own->erased())
                    changes_.erase(keys[i]);
            }
        }

        monotonic_store* store_;
        versioned_set_t changes_;
        watches_vector_t watches_;
        changed_identifiers_vector_t changed_identifiers_;
        generation_t generation_;
        staging_t staging_ = staging_t::pending_k;
    };
};

} // namespace zephlon::tavrix
