// The vocabulary both multi-version engines share: presence and watch
// records, the version of one element, the orderings, hashes and equalities
// that let a plain collection hold versions, and `versioned_storage_for`,
// which derives an engine's collections from the collection type it was
// instantiated with.
//
// Every version of one key hashes alike and sorts together (oldest generation
// first), so a key's versions form one probe run or one run of adjacent tree
// nodes. A generation names one writer; within one key it names at most one
// version.
//
// Nothing here allocates or locks; these are plain values owned by the stores
// and transactions that hold them.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/basic_vector.hpp"
#include "tavrix/shared.hpp"

namespace zephlon::tavrix {

enum class presence_t : std::uint8_t {
    present_k = 0,
    erased_k = 1, // a tombstone
};

enum class unmask_outcome_t : std::uint8_t {
    unmasked_k = 0,
    already_published_k = 1,
    version_missing_k = 2,
};

// What a watch saw of a key: an absent key and a tombstone look alike.
struct watch_t {
    generation_t generation = 0;
    presence_t presence = presence_t::erased_k;

    friend bool operator==(watch_t const&, watch_t const&) noexcept = default;
};

template <typename K>
struct watched_identifier {
    K identifier;
    watch_t watch;
};

// Names one version of one key without owning the key.
template <typename K>
struct dated_identifier {
    K const& identifier;
    generation_t generation;
};

struct placeholder_t {
    explicit placeholder_t() = default;
};
struct end_sentinel_t {};

template <typename T>
using mapping_key_type_or_itself_t = typename mapping_key_type_or_itself<T>::type;

/* ---------------------------------------------------------------------------
 * Reaching the key of anything that carries one: a key, a `mapping`, a
 * version (through its payload), a monotonic chain (through its head) or a
 * dated identifier.
 * ------------------------------------------------------------------------- */
template <typename T>
concept carries_payload = requires(T const& x) { x.payload; x.generation; };
template <typename T>
concept carries_head = requires(T const& x) { x.head.payload; };
template <typename T>
struct is_dated_identifier : std::false_type {};
template <typename K>
struct is_dated_identifier<dated_identifier<K>> : std::true_type {};

template <typename T>
constexpr decltype(auto) identifier_of(T const& x) noexcept {
    if constexpr (is_dated_identifier<T>::value)
        return (x.identifier);
    else if constexpr (carries_head<T>)
        return identifier_of(x.head.payload);
    else if constexpr (carries_payload<T>)
        return identifier_of(x.payload);
    else
        return mapping_key_or_itself(x);
}

// Whether a value names a generation (a version or a dated identifier).
template <typename T>
inline constexpr bool carries_generation_v = is_dated_identifier<T>::value || carries_payload<T>;

template <typename C, typename T>
using comparable_particle_of = std::remove_cvref_t<decltype(identifier_of(std::declval<T const&>()))>;

template <typename T, typename C>
struct versioning_for {
    using value_t = T;
    using identifier_t = mapping_key_type_or_itself_t<T>;
    using comparator_t = C;
    using generation_t = ::zephlon::tavrix::generation_t;
    using watch_t = ::zephlon::tavrix::watch_t;
    using watched_identifier_t = watched_identifier<identifier_t>;
    using dated_identifier_t = dated_identifier<identifier_t>;

    struct versioned_t {
        T payload{};
        generation_t generation = 0;
        presence_t presence = presence_t::present_k;
        // A store that lists this version's key to be pruned once the
        // low-water mark reaches this version's stamp names the listing here,
        // so that a later pruning of the key finds it without a search; 0
        // names none. It sits in what would otherwise be padding.
        std::uint32_t listing = 0;
        commit_stamp_t committed = commit_stamp_t::uncommitted_k;

        versioned_t() noexcept = default;
        explicit versioned_t(T&& element) noexcept : payload(std::move(element)) {}
        versioned_t(T&& element, generation_t g, presence_t p, commit_stamp_t c) noexcept
            : payload(std::move(element)), generation(g), presence(p), committed(c) {}
        versioned_t(versioned_t&&) noexcept = default;
        versioned_t& operator=(versioned_t&&) noexcept = default;
        versioned_t(versioned_t const&) = default;
        versioned_t& operator=(versioned_t const&) = default;

        bool visible() const noexcept { return committed != commit_stamp_t::uncommitted_k; }
        bool erased() const noexcept { return presence == presence_t::erased_k; }
    };
    struct unlisted_t {
        T payload;
        generation_t generation;
        presence_t presence;
        commit_stamp_t committed;
    };
    static_assert(
        sizeof(versioned_t) == sizeof(unlisted_t),
        "the listing fills the padding between the presence and the stamp: no version grows");

    // Orders keys, elements, versions, chains and dated identifiers by key,
    // and two things that both name a generation by key, then generation.
    struct versioned_comparator_t {
        C comparator;

        template <typename X>
        static constexpr decltype(auto) comparable(X const& x) noexcept {
            return identifier_of(x);
        }

        template <typename A, typename B>
        bool per_key_compare(A const& a, B const& b) const noexcept {
            return comparator(comparable(a), comparable(b));
        }

        template <typename A, typename B>
        bool per_version_compare(A const& a, B const& b) const noexcept {
            if (comparator(comparable(a), comparable(b)))
                return true;
            if (comparator(comparable(b), comparable(a)))
                return false;
            return a.generation < b.generation;
        }

        template <typename A, typename B>
        bool less(A const& a, B const& b) const noexcept {
            if constexpr (carries_generation_v<A> && carries_generation_v<B>)
                return per_version_compare(a, b);
            else
                return per_key_compare(a, b);
        }

        template <typename A, typename B>
        bool operator()(A const& a, B const& b) const noexcept {
            return less(a, b);
        }
    };
};

// Hashes anything that carries a key by that key alone, so every version of a
// key falls in one probe sequence.
template <typename H>
struct per_key_hasher {
    [[no_unique_address]] H hasher;

    template <typename X>
    auto operator()(X const& x) const noexcept {
        return hasher(identifier_of(x));
    }
};

template <typename E>
struct per_key_equals {
    [[no_unique_address]] E equals;

    template <typename A, typename B>
    bool operator()(A const& a, B const& b) const noexcept {
        return equals(identifier_of(a), identifier_of(b));
    }
};

// Two versions are equal when key and generation agree; a bare key equals
// every version of itself.
template <typename E>
struct per_version_equals {
    [[no_unique_address]] E equals;

    template <typename A, typename B>
    bool operator()(A const& a, B const& b) const noexcept {
        if constexpr (carries_generation_v<A> && carries_generation_v<B>)
            return a.generation == b.generation && equals(identifier_of(a), identifier_of(b));
        else
            return equals(identifier_of(a), identifier_of(b));
    }
};

// The watch shape of a key's visible version, which may be absent.
template <typename V>
watch_t watch_shape_of(V const* visible) noexcept {
    if (!visible || visible->presence == presence_t::erased_k)
        return watch_t{0, presence_t::erased_k};
    return watch_t{visible->generation, presence_t::present_k};
}

// What a reader receives when it copies an element out: the `mapping` for a
// map, the key for a set.
template <typename Collection>
struct owned_value_of {
    using type = typename Collection::value_t;
};
template <typename T, typename H, typename E, typename A>
struct owned_value_of<basic_hash_table<T, H, E, A>> {
    using type = T;
};

template <typename Collection, typename T>
struct versioned_storage_for;

/* ---- hashed form ---------------------------------------------------------- */
template <typename T, typename H, typename E, typename A, typename T2>
struct versioned_storage_for<basic_hash_table<T, H, E, A>, T2> {
    using versioning_t = versioning_for<T, E>;
    using versioned_t = typename versioning_t::versioned_t;
    using addressing_t = per_key_hasher<H>;
    using equality_t = per_key_equals<E>;
    using dated_equality_t = per_version_equals<E>;
    using addressing_source_t = E;
    static constexpr bool ordered_k = false;

    template <typename X>
    using rebind = basic_hash_table<X, addressing_t, equality_t, A>;
    using rebind_dated = basic_hash_table<versioned_t, addressing_t, dated_equality_t, A>;

    template <typename X, typename Allocator = A>
    static rebind<X> build(E const& equals, Allocator const& allocator = Allocator()) noexcept {
        return rebind<X>(addressing_t{H()}, equality_t{equals}, A(allocator));
    }

    template <typename X, typename Collection>
    static rebind<X> sibling(Collection const& existing) noexcept {
        return rebind<X>(existing.hasher(), existing.equals(), existing.get_allocator());
    }

    template <typename Collection>
    static auto allocator_of(Collection const& collection) noexcept {
        return collection.get_allocator();
    }

    template <typename Collection>
    static status_t prepare(Collection& collection, std::size_t more) noexcept {
        return collection.reserve_more(more) == Collection::reserve_result_t::failed_k ? status_t::out_of_memory_heap_k
                                                                             : status_t::success_k;
    }

    template <typename Collection, typename X>
    static status_t upsert(Collection& collection, X&& entry) noexcept {
        return collection.upsert(std::move(entry));
    }

    // Removes the entry (a chain) of `key` and moves its head version into
    // `destination`. The slot is erased by position: the head's key is gone
    // by then.
    template <typename Collection, typename K, typename V>
    static bool extract_payload(Collection& collection, K const& key, V& destination) noexcept {
        auto position = collection.find(key);
        if (position == collection.end())
            return false;
        destination = std::move(position->head);
        collection.erase(position);
        return true;
    }
};

/* ---- ordered form --------------------------------------------------------- */
template <typename T, typename L, typename A, typename T2>
struct versioned_storage_for<basic_avl_tree<T, L, A>, T2> {
    using versioning_t = versioning_for<T, L>;
    using versioned_t = typename versioning_t::versioned_t;
    using versioned_comparator_t = typename versioning_t::versioned_comparator_t;
    using addressing_t = versioned_comparator_t;
    using addressing_source_t = L;
    static constexpr bool ordered_k = true;

    template <typename X>
    using allocator_for_t = typename std::allocator_traits<A>::template rebind_alloc<X>;
    template <typename X>
    using rebind = basic_avl_tree<X, versioned_comparator_t, allocator_for_t<X>>;
    using rebind_dated = rebind<versioned_t>;

    template <typename X, typename Allocator = A>
    static rebind<X> build(L const& less, Allocator const& allocator = Allocator()) noexcept {
        return rebind<X>(versioned_comparator_t{less}, typename rebind<X>::allocator_t(allocator));
    }

    template <typename X, typename Collection>
    static rebind<X> sibling(Collection const& existing) noexcept {
        return rebind<X>(existing.key_comp(), typename rebind<X>::allocator_t(existing.get_allocator()));
    }

    template <typename Collection>
    static auto allocator_of(Collection const& collection) noexcept {
        return collection.get_allocator();
    }

    template <typename Collection>
    static status_t prepare(Collection&, std::size_t) noexcept {
        return status_t::success_k;
    }

    template <typename Collection, typename X>
    static status_t upsert(Collection& collection, X&& entry) noexcept {
        return collection.upsert(std::move(entry)).failed() ? status_t::out_of_memory_heap_k : status_t::success_k;
    }

    // Removes the entry (a chain) of `key` and moves its head version into
    // `destination`. The node is unlinked before the head leaves it: the tree
    // finds it by that head's key.
    template <typename Collection, typename K, typename V>
    static bool extract_payload(Collection& collection, K const& key, V& destination) noexcept {
        auto extracted = collection.extract(key);
        if (!extracted)
            return false;
        destination = std::move(extracted->head);
        return true;
    }
};

// The clock a partitioned store keeps for its partitions: each engine names its
// own as `clock_t` (the snapshot engine's clock, or `no_clock_t` for an engine
// that keeps none).
template <typename Store>
struct shared_clock_of {
    using type = typename Store::clock_t;
};

} // namespace zephlon::tavrix
