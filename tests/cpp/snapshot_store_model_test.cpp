// A randomized differential test: direct writes, batches, window erases and up
// to three interleaved transactions run against the store and against a plain
// model of the committed history (every stamp of every key, never pruned).
// Every read, walk and status must agree, and the store must pass its
// validator after every step.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/snapshot_store_kinds.hpp"
#include "support/snapshot_store_validator.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;

// Keys run from 0 to 11, few enough that the transactions and the direct writes often meet on the
// same key.
constexpr std::int64_t keys_k = 12;
using value_t = std::optional<std::int64_t>; // no value: erased
using writes_t = std::map<std::int64_t, value_t>;

// Each key's entries stand in ascending stamp order, because commit() only appends and its stamp
// only grows; both lookups rely on that. A key without entries and a key whose last entry is an
// erase both read as no value.
struct history_t {
    struct entry_t {
        generation_t stamp;
        value_t value;
    };
    std::map<std::int64_t, std::vector<entry_t>> by_key;
    generation_t drawn = 0;

    // Keeps the last entry not newer than the snapshot: with entries at stamps 2 and 5, a read at
    // 4 answers the value of stamp 2. An erase entry sets the answer back to no value.
    value_t read_at(std::int64_t key, generation_t snapshot) const {
        auto const found = by_key.find(key);
        value_t seen;
        if (found != by_key.end())
            for (entry_t const& entry : found->second)
                if (entry.stamp <= snapshot)
                    seen = entry.value;
        return seen;
    }

    // The last entry has the highest stamp, so it alone decides. An erase counts as a change like
    // any other write.
    bool changed_since(std::int64_t key, generation_t snapshot) const {
        auto const found = by_key.find(key);
        return found != by_key.end() && !found->second.empty() &&
               found->second.back().stamp > snapshot;
    }

    // One commit: one stamp, drawn even when nothing is written.
    void commit(writes_t const& writes) {
        // All writes of one commit share this stamp, so a snapshot sees either the whole batch or
        // none of it.
        ++drawn;
        for (auto const& [key, value] : writes)
            by_key[key].push_back({drawn, value});
    }
};

// What one open transaction should see and answer: its snapshot, its buffered writes, and the
// accesses that a later commit by others can invalidate.
struct model_transaction_t {
    // A point access uses only lower; a window runs from lower up to but not including upper.
    struct access_t {
        bool window;
        std::int64_t lower;
        std::int64_t upper; // windows only; -1: no upper bound
    };
    generation_t snapshot = 0;
    writes_t writes;
    std::vector<access_t> accesses;
    // Set by a full walk at the levels that record reads; from then on a commit by anyone else is
    // a conflict.
    bool covers_everything = false;
    bool staged = false;

    // Before staging, the transaction's own writes hide the snapshot, and an own erase reads as no
    // value. Once staged, its reads see only the snapshot, until a rollback brings the buffered
    // writes back into view.
    value_t view(history_t const& history, std::int64_t key) const {
        auto const own = writes.find(key);
        if (!staged && own != writes.end())
            return own->second;
        return history.read_at(key, snapshot);
    }

    // Leaves out keys without a value. The map's ascending order is what the range and lower_bound
    // checks compare against.
    std::map<std::int64_t, std::int64_t> view_of(history_t const& history) const {
        std::map<std::int64_t, std::int64_t> seen;
        for (std::int64_t key = 0; key != keys_k; ++key)
            if (value_t const value = view(history, key))
                seen[key] = *value;
        return seen;
    }

    // The order of the checks decides which status wins when several conflicts apply. A key both
    // read and written that someone else changed answers write_conflict_k, as the writes are
    // checked first; the accesses then follow in the order they were recorded.
    status_t validate(history_t const& history) const {
        // No stamp drawn since the snapshot means nothing can have changed. This has to come
        // before the check for a full walk, which would otherwise fail without any other commit.
        if (history.drawn == snapshot)
            return status_t::success_k;
        // Any newer stamp is enough here, even that of a transaction that committed no writes,
        // since that draws a stamp too.
        if (covers_everything)
            return status_t::phantom_conflict_k;
        for (auto const& [key, value] : writes)
            if (history.changed_since(key, snapshot))
                return status_t::write_conflict_k;
        for (access_t const& access : accesses) {
            if (!access.window) {
                if (history.changed_since(access.lower, snapshot))
                    return status_t::read_conflict_k;
                continue;
            }
            // Looks at every key in the window, present or not, so an insert into a gap is found.
            // With lower 9 and upper -1 it checks 9, 10 and 11; a window whose ends are equal
            // checks nothing.
            for (std::int64_t key = access.lower;
                 key != keys_k && (access.upper < 0 || key < access.upper); ++key)
                if (history.changed_since(key, snapshot))
                    return status_t::phantom_conflict_k;
        }
        return status_t::success_k;
    }
};

template <typename Kind>
class SnapshotStoreModel : public ::testing::Test {};

using model_kinds_t =
    ::testing::Types<snapshot_kind<true, true, std::int64_t, isolation_t::snapshot_k>,
                     snapshot_kind<true, true, std::int64_t, isolation_t::serializable_k>,
                     snapshot_kind<false, true, std::int64_t, isolation_t::serializable_k>,
                     snapshot_kind<true, false, boxed_t, isolation_t::strict_serializable_k>,
                     snapshot_kind<false, false, boxed_t, isolation_t::snapshot_k>>;
TYPED_TEST_SUITE(SnapshotStoreModel, tavrix_test::build_half_t<model_kinds_t>);

TYPED_TEST(SnapshotStoreModel, AgreesWithAModelOfTheHistory) {
    using kind = TypeParam;
    using transaction_t = typename kind::transaction_t;
    // At snapshot isolation reads leave no access behind, so there only writes and watched keys
    // can conflict.
    constexpr bool records = kind::level_k != isolation_t::snapshot_k;
    constexpr int slots = 3;

    seeded_rng_t rng;
    // Answers 0 to bound - 1; bound must be above 0, or the remainder is undefined.
    auto below = [&](std::int64_t bound) {
        return static_cast<std::int64_t>((*rng)() % static_cast<std::uint64_t>(bound));
    };
    auto shown = [](std::int64_t key, std::int64_t value) { return kind::shown(key, value); };

    // Declared before the transactions, so those still open at the end are destroyed before the
    // store.
    auto store = kind::make();
    history_t history;
    std::optional<transaction_t> real[slots];
    model_transaction_t model[slots];

    auto open_count = [&] {
        int count = 0;
        for (auto const& t : real)
            count += t.has_value() ? 1 : 0;
        return count;
    };
    auto record_read = [&](model_transaction_t& m, std::int64_t key) {
        if (records)
            m.accesses.push_back({false, key, 0});
    };

    int const steps = static_cast<int>(5000 * stress_scale());
    for (int step = 0; step != steps; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        std::int64_t const key = below(keys_k);
        // Values start at 1, because the read checks below use -1 for a missing key.
        std::int64_t const value = 1 + below(99);
        int const slot = static_cast<int>(below(slots));
        auto& t = real[slot];
        auto& m = model[slot];
        int const op = static_cast<int>(below(24));

        // Operations 0 to 5 always run outside transactions. With an empty slot, 6 to 19 fold onto
        // the same six, so 13 becomes 13 % 6 = 1, an erase, while 20 to 23 open a transaction.
        // With an open one, 6 to 23 act on it.
        if (op <= 5 || (!t && op < 20)) {
            // Outside transactions.
            switch (op % 6) {
            case 0:
                ASSERT_EQ(store.upsert(kind::element(key, value)), status_t::success_k);
                history.commit({{key, shown(key, value)}});
                break;
            case 1: {
                // Erasing a missing key must draw no stamp, so the model commits only when there
                // was a value to erase.
                bool const readable = history.read_at(key, history.drawn).has_value();
                ASSERT_EQ(store.erase(kind::key(key)),
                          readable ? status_t::success_k : status_t::key_not_found_k);
                if (readable)
                    history.commit({{key, std::nullopt}});
                break;
            }
            case 2: {
                // The status is success either way; only the stamp count and the contents show
                // whether the insert took place.
                bool const readable = history.read_at(key, history.drawn).has_value();
                ASSERT_EQ(store.insert_if_missing(kind::element(key, value), [](auto const&) {}),
                          status_t::success_k);
                if (!readable)
                    history.commit({{key, shown(key, value)}});
                break;
            }
            case 3: {
                std::vector<typename kind::element_t> batch;
                writes_t writes;
                // Zero to three elements, possibly with a key repeated. The last one given must
                // win, as it does in the map, and since i counts down, repeats carry different
                // values. An empty batch draws no stamp.
                for (std::int64_t i = below(4); i != 0; --i) {
                    std::int64_t const batch_key = below(keys_k);
                    batch.push_back(kind::element(batch_key, value + i));
                    writes[batch_key] = shown(batch_key, value + i);
                }
                ASSERT_EQ(store.upsert(batch.begin(), batch.end()), status_t::success_k);
                if (!writes.empty())
                    history.commit(writes);
                break;
            }
            case 4:
                if constexpr (kind::ordered_k) {
                    // The window may be empty or reach past the last key: key 10 with upper 14
                    // erases only 10 and 11. If nothing in it is readable, no stamp is drawn.
                    std::int64_t const upper = key + below(5);
                    writes_t erased;
                    for (std::int64_t k = key; k < upper && k < keys_k; ++k)
                        if (history.read_at(k, history.drawn))
                            erased[k] = std::nullopt;
                    ASSERT_EQ(store.erase_range(kind::key(key), kind::key(upper)),
                              status_t::success_k);
                    if (!erased.empty())
                        history.commit(erased);
                }
                break;
            case 5:
                if (below(8) == 0) {
                    // Refused while any transaction is open, in whichever slot. A clear that
                    // succeeds empties the contents but leaves the stamp counter where it was, so
                    // drawn is not reset.
                    ASSERT_EQ(store.clear(), open_count() != 0 ? status_t::operation_not_permitted_k
                                                               : status_t::success_k);
                    if (open_count() == 0)
                        history.by_key.clear();
                }
                break;
            }
        } else if (!t) {
            t.emplace(std::move(*store.transaction()));
            m = model_transaction_t{};
            // With a single thread no commit is left in flight between steps, so a new transaction
            // must start at the last stamp drawn.
            m.snapshot = history.drawn;
            ASSERT_EQ(t->snapshot(), m.snapshot);
        } else {
            switch (op) {
            case 6:
            case 7: {
                // Recorded even when the key is missing, so that a later insert of it by someone
                // else is a read conflict.
                record_read(m, key);
                value_t const expected = m.view(history, key);
                ASSERT_EQ((read_of<kind>(*t, key)), expected ? *expected : -1);
                break;
            }
            case 8:
            case 9:
                // A staged transaction takes no further writes; the refused call must leave the
                // model as it was.
                if (m.staged) {
                    ASSERT_EQ(t->upsert(kind::element(key, value)),
                              status_t::operation_not_permitted_k);
                    break;
                }
                // An upsert looks at nothing, so it records no access; only the write itself can
                // conflict.
                ASSERT_EQ(t->upsert(kind::element(key, value)), status_t::success_k);
                m.writes[key] = shown(key, value);
                break;
            case 10: {
                if (m.staged) {
                    ASSERT_EQ(t->erase(kind::key(key)), status_t::operation_not_permitted_k);
                    break;
                }
                // The status tells whether the key was there, so an erase counts as a read even
                // when it finds nothing and buffers no write.
                record_read(m, key);
                bool const visible = m.view(history, key).has_value();
                ASSERT_EQ(t->erase(kind::key(key)),
                          visible ? status_t::success_k : status_t::key_not_found_k);
                if (visible)
                    m.writes[key] = std::nullopt;
                break;
            }
            case 11:
                ASSERT_EQ(t->watch(kind::key(key)), status_t::success_k);
                // Unlike a read, a watch is recorded at every isolation level, and staging does
                // not forbid it.
                m.accesses.push_back({false, key, 0});
                break;
            case 12:
                m.covers_everything = m.covers_everything || records;
                ASSERT_EQ((contents_of<kind>(*t)), m.view_of(history));
                break;
            case 13:
                if constexpr (kind::ordered_k) {
                    std::int64_t const upper = key + below(6);
                    // The window is recorded whole, not just the keys found in it, so a key that
                    // appears in a gap later is a phantom.
                    if (records)
                        m.accesses.push_back({true, key, upper});
                    std::vector<std::int64_t> expected;
                    for (auto const& [seen, _] : m.view_of(history))
                        if (seen >= key && seen < upper)
                            expected.push_back(seen);
                    key_list_t<kind> walked;
                    ASSERT_EQ(t->range(kind::key(key), kind::key(upper), walked),
                              status_t::success_k);
                    ASSERT_EQ(walked.keys, expected);
                }
                break;
            case 14:
                if constexpr (kind::ordered_k) {
                    auto const view = m.view_of(history);
                    // The answer depends on the gap before the hit and on the hit itself.
                    // Searching from 3 and finding 7 records the window 3 to 7, without 7, and a
                    // read of 7: an insert of 5 is then a phantom, a change of 7 a read conflict.
                    // Without a hit the window has no upper end.
                    auto const next = view.lower_bound(key);
                    if (records && next != view.end()) {
                        m.accesses.push_back({true, key, next->first});
                        m.accesses.push_back({false, next->first, 0});
                    } else if (records) {
                        m.accesses.push_back({true, key, -1});
                    }
                    std::int64_t found = -1;
                    ASSERT_EQ(t->lower_bound(kind::key(key),
                                             [&](auto const& e) { found = kind::key_of(e); }),
                              status_t::success_k);
                    ASSERT_EQ(found, next == view.end() ? -1 : next->first);
                }
                break;
            case 15:
                if constexpr (kind::ordered_k) {
                    std::int64_t const upper = key + below(4);
                    if (m.staged) {
                        ASSERT_EQ(t->erase_range(kind::key(key), kind::key(upper)),
                                  status_t::operation_not_permitted_k);
                        break;
                    }
                    if (records)
                        m.accesses.push_back({true, key, upper});
                    // view_of() answers a separate map, so adding to the writes inside the loop
                    // does not disturb the walk. Only visible keys get an erase; the window
                    // recorded above covers the gaps.
                    for (auto const& [seen, _] : m.view_of(history)) {
                        if (seen < key || seen >= upper)
                            continue;
                        record_read(m, seen);
                        m.writes[seen] = std::nullopt;
                    }
                    ASSERT_EQ(t->erase_range(kind::key(key), kind::key(upper)),
                              status_t::success_k);
                }
                break;
            case 16:
            case 17: {
                // Staging twice is refused. A stage that fails on a conflict leaves the
                // transaction unstaged with its writes still buffered.
                status_t const expected =
                    m.staged ? status_t::operation_not_permitted_k : m.validate(history);
                ASSERT_EQ(t->stage(), expected);
                m.staged = m.staged || expected == status_t::success_k;
                break;
            }
            case 18: {
                // Validated again, because others may have committed since the stage. On a
                // conflict the transaction stays staged, so it takes a rollback, a reset or its
                // destruction to leave that state.
                status_t const expected =
                    !m.staged ? status_t::operation_not_permitted_k : m.validate(history);
                ASSERT_EQ(t->commit(), expected);
                if (expected != status_t::success_k)
                    break;
                // Draws a stamp even without writes. The transaction stays open and goes on from a
                // snapshot that includes its own commit.
                history.commit(m.writes);
                m.writes.clear();
                m.staged = false;
                m.snapshot = history.drawn;
                ASSERT_EQ(t->snapshot(), m.snapshot);
                break;
            }
            case 19:
                // Undoes only the staging: the buffered writes stay, can be read again and can be
                // staged anew.
                ASSERT_EQ(t->rollback(),
                          m.staged ? status_t::success_k : status_t::operation_not_permitted_k);
                m.staged = false;
                break;
            case 20:
                // Allowed whether staged or not; drops writes and accesses and starts again at the
                // newest stamp.
                ASSERT_EQ(t->reset(), status_t::success_k);
                m = model_transaction_t{};
                m.snapshot = history.drawn;
                break;
            default:
                // Destroys the transaction in whatever state it is, staged included, and the
                // checks below then see what it leaves in the store.
                t.reset();
                break;
            }
        }

        // The validator is told the generations of the transactions that are staged with writes;
        // one staged without writes is left out.
        std::vector<generation_t> staged;
        for (int i = 0; i != slots; ++i)
            if (real[i] && model[i].staged && !model[i].writes.empty())
                staged.push_back(real[i]->generation());
        ASSERT_TRUE(snapshot_store_is_valid(store, staged));
        ASSERT_TRUE(snapshot_store_lists_what_it_holds_back(store));
        std::map<std::int64_t, std::int64_t> published;
        for (std::int64_t k = 0; k != keys_k; ++k)
            if (value_t const v = history.read_at(k, history.drawn))
                published[k] = *v;
        ASSERT_EQ((contents_of<kind>(store)), published);
        ASSERT_EQ(store.size(), published.size());
        // Finds an operation that drew a stamp for nothing, or drew none for a change, even where
        // the contents agree.
        ASSERT_EQ(store.clock().drawn_stamp(), history.drawn);
    }
}

} // namespace
