// Randomized differential test of the monotonic engine: direct operations
// and two transactions interleaved at random, against a model built on
// std::map, with the invariant checks after every step.
//
// The model keeps the committed contents, a version tag per live key (a new
// tag for every publication, so a watch sees an overwrite with an equal value
// as a change), a count of removals of live keys (what a watch of an absent
// key compares, so a key that came and went is seen), and per transaction its
// private writes (a value or an erasure), its watches and whether it is
// staged.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_forms.hpp"
#include "support/monotonic_store_validator.hpp"
#include "support/test_support.hpp"
#include "tavrix/monotonic_store.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_test::monotonic_store_is_valid;
using tavrix_test::monotonic_transaction_is_valid;
using numbers_t = std::map<std::int64_t, std::int64_t>;

// With so few keys, direct writes, watches and both transactions keep meeting on the same ones.
constexpr std::int64_t keyspace_k = 16;

// What the model knows of one open transaction. `writes` holds the last write per key, with an
// empty optional standing for an erasure, so a key that is absent from the map was simply not
// touched.
struct model_transaction_t {
    std::map<std::int64_t, std::optional<std::int64_t>> writes;
    // Each key with its shape when watched: live and its tag, or absent and
    // the removal count.
    std::vector<std::pair<std::int64_t, std::pair<bool, std::uint64_t>>> watches;
    // While this is set the writes are hidden from the transaction's own view and further writes
    // are refused; rollback clears it and keeps the writes.
    bool staged = false;
};

// The reference store. `direct_step` and `transaction_step` change it alongside the real one, and
// `check_everything` compares the two. `committed` decides whether a key is live; the other
// members exist to predict conflicts.
struct model_t {
    numbers_t committed;
    // Entries of removed keys stay behind. They do no harm, because `shape` looks at `committed`
    // first and `publish` overwrites them.
    std::map<std::int64_t, std::uint64_t> tags;
    // Shared by all keys and never reset, so no tag is handed out twice.
    std::uint64_t last_tag = 0;
    std::uint64_t removals = 0;

    // The removal count is shared by all keys. An absent key watched at count 3 gives {false, 3};
    // if it is published and retired the count is 4 and the watch conflicts. Removing some other
    // live key changes the shape of an absent key in the same way.
    std::pair<bool, std::uint64_t> shape(std::int64_t key) const {
        if (!committed.count(key))
            return {false, removals};
        return {true, tags.at(key)};
    }
    void publish(std::int64_t key, std::int64_t value) {
        committed[key] = value;
        tags[key] = ++last_tag;
    }
    // `erase` answers 0 or 1, so retiring an absent key leaves the count alone.
    void retire(std::int64_t key) { removals += committed.erase(key); }

    // Overlays the transaction's writes on the committed contents as they are now, not as they
    // were when it opened, so later commits by others show through wherever it has not written.
    numbers_t view(model_transaction_t const& transaction) const {
        numbers_t seen = committed;
        if (transaction.staged)
            return seen;
        for (auto const& [key, write] : transaction.writes) {
            if (write)
                seen[key] = *write;
            else
                seen.erase(key);
        }
        return seen;
    }
    // A key may be watched several times, and each entry is compared. A second watch taken after a
    // change does not hide the conflict of the first.
    bool conflicts(model_transaction_t const& transaction) const {
        for (auto const& [key, seen] : transaction.watches)
            if (shape(key) != seen)
                return true;
        return false;
    }
    // The watches are kept. If a transaction watched key 5 at tag 7 and also wrote it, its own
    // commit moves the tag on, and its next stage expects a read conflict until it is reset.
    void commit(model_transaction_t& transaction) {
        for (auto const& [key, write] : transaction.writes) {
            if (write)
                publish(key, *write);
            else
                retire(key);
        }
        transaction.writes.clear();
        transaction.staged = false;
    }
};

// Holds the real store and the model side by side, with two transaction slots each. A slot is
// filled or empty in both at once, and each step applies one random operation to both sides.
template <typename Form>
class MonotonicStoreDifferential : public ::testing::Test {
  protected:
    using store_t = typename Form::store_t;
    using transaction_t = typename Form::transaction_t;

    std::int64_t any_key() { return static_cast<std::int64_t>((*rng_)() % keyspace_k); }
    std::int64_t any_value() { return static_cast<std::int64_t>((*rng_)() % 1000); }
    bool chance(unsigned percent) { return (*rng_)() % 100 < percent; }

    // A window [lower, upper) with either bound possibly open, as
    // {lower, upper}; a reversed or empty window now and then.
    std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> any_window() {
        // At most one bound is opened, since the second draw happens only when the first fails.
        // `erase_window` relies on this. A lower bound of 9 with an upper of 4 is left as it is,
        // to exercise reversed windows.
        std::optional<std::int64_t> lower = any_key();
        std::optional<std::int64_t> upper = any_key();
        if (chance(20))
            lower.reset();
        else if (chance(20))
            upper.reset();
        return {lower, upper};
    }
    // A missing bound accepts every key on its side. A reversed or equal pair accepts none, as no
    // key is both at least 9 and below 4.
    static bool in_window(std::int64_t key,
                          std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> w) {
        return (!w.first || *w.first <= key) && (!w.second || key < *w.second);
    }
    // Works on the store and on a transaction alike. The last line dereferences the upper bound,
    // so a window open on both sides must not be passed in.
    template <typename Target>
    static status_t
    erase_window(Target& target,
                 std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> w) {
        if (w.first && w.second)
            return target.erase_range(Form::key(*w.first), Form::key(*w.second));
        if (w.first)
            return target.erase_from(Form::key(*w.first));
        return target.erase_up_to(Form::key(*w.second));
    }

    // A transaction that staged nothing does not count, so `clear` is still expected to succeed
    // beside it.
    bool staged_writes_exist() const {
        for (auto const& transaction : model_transactions_)
            if (transaction && transaction->staged && !transaction->writes.empty())
                return true;
        return false;
    }

    // The ASSERT macros return only from this function, so the caller must check for a fatal
    // failure before going on.
    void direct_step() {
        std::int64_t const key = any_key();
        std::int64_t const value = any_value();
        // The last two cases need key order, so unordered forms draw from the first six only.
        switch ((*rng_)() % (Form::ordered_k ? 8 : 6)) {
        case 0:
            ASSERT_EQ(store_.upsert(Form::element(key, value)), status_t::success_k);
            model_.publish(key, Form::written(key, value));
            break;
        case 1: {
            bool const present = model_.committed.count(key) != 0;
            ASSERT_EQ(store_.erase(Form::key(key)),
                      present ? status_t::success_k : status_t::key_not_found_k);
            model_.retire(key);
            break;
        }
        case 2:
            // Success is expected even when the key is present. The old value then stays and no
            // new tag is given, so watchers of that key must not conflict.
            ASSERT_EQ(store_.insert_if_missing(Form::element(key, value)), status_t::success_k);
            if (!model_.committed.count(key))
                model_.publish(key, Form::written(key, value));
            break;
        case 3: {
            std::vector<typename Form::element_t> batch;
            std::vector<std::pair<std::int64_t, std::int64_t>> written;
            // The batch holds 0 to 4 elements, so an empty range is tried as well, and keys may
            // repeat.
            for (std::uint64_t n = (*rng_)() % 5; n != 0; --n) {
                std::int64_t const k = any_key();
                std::int64_t const v = any_value();
                batch.push_back(Form::element(k, v));
                written.emplace_back(k, Form::written(k, v));
            }
            ASSERT_EQ(store_.upsert(batch.begin(), batch.end()), status_t::success_k);
            // The map's range constructor does not promise the last of several equal keys, so the
            // loop below makes the last one win: for {3, 10} and {3, 20} it leaves 20. Each key is
            // then published once.
            std::map<std::int64_t, std::int64_t> last(written.begin(), written.end());
            for (auto const& [k, v] : written)
                last[k] = v;
            for (auto const& [k, v] : last)
                model_.publish(k, v);
            break;
        }
        case 4: {
            // Clearing is kept rare so that the store has time to fill up between clears.
            if (!chance(10))
                return;
            bool const permitted = !staged_writes_exist();
            ASSERT_EQ(store_.clear(),
                      permitted ? status_t::success_k : status_t::operation_not_permitted_k);
            if (permitted) {
                // One step is enough however many keys go, because watches only test the count for
                // equality. Clearing an empty store removes nothing live and must not disturb
                // watches of absent keys.
                model_.removals += model_.committed.empty() ? 0 : 1;
                model_.committed.clear();
            }
            break;
        }
        case 5:
            ASSERT_EQ(*store_.contains(Form::key(key)), model_.committed.count(key) != 0);
            ASSERT_EQ(Form::read(store_, key),
                      model_.committed.count(key)
                          ? std::optional<std::int64_t>(model_.committed.at(key))
                          : std::nullopt);
            break;
        case 6:
            if constexpr (Form::ordered_k) {
                bool const empty = model_.committed.empty();
                ASSERT_EQ(store_.pop_smallest(),
                          empty ? status_t::key_not_found_k : status_t::success_k);
                // `retire` takes the key by value, so it stays valid while the map node it came
                // from is erased.
                if (!empty)
                    model_.retire(model_.committed.begin()->first);
            }
            break;
        case 7:
            if constexpr (Form::ordered_k) {
                auto const window = any_window();
                // Success is expected even if the window covers no live key. The loop may then
                // retire every key it covers, as absent ones change nothing.
                ASSERT_EQ(erase_window(store_, window), status_t::success_k);
                for (std::int64_t k = 0; k != keyspace_k; ++k)
                    if (in_window(k, window))
                        model_.retire(k);
            }
            break;
        }
    }

    void transaction_step(std::size_t which) {
        auto& real = transactions_[which];
        auto& model = model_transactions_[which];
        // An empty slot spends its turn opening a transaction, so the rest of the function can
        // rely on both sides being there.
        if (!real) {
            real.emplace(*store_.transaction());
            model.emplace();
            return;
        }
        std::int64_t const key = any_key();
        std::int64_t const value = any_value();
        bool const staged = model->staged;
        status_t const closed = status_t::operation_not_permitted_k;
        // Upsert has two of the cases, which makes it twice as likely as any other single
        // operation.
        switch ((*rng_)() % (Form::ordered_k ? 11 : 10)) {
        case 0:
        case 1:
            ASSERT_EQ(real->upsert(Form::element(key, value)),
                      staged ? closed : status_t::success_k);
            if (!staged)
                model->writes[key] = Form::written(key, value);
            break;
        case 2: {
            // Visibility follows the transaction's own view: a key it wrote itself can be erased
            // before it was ever committed, and a key it already erased is not found.
            bool const visible = model_.view(*model).count(key) != 0;
            ASSERT_EQ(real->erase(Form::key(key)), staged    ? closed
                                                   : visible ? status_t::success_k
                                                             : status_t::key_not_found_k);
            if (!staged && visible)
                model->writes[key] = std::nullopt;
            break;
        }
        // Watching is allowed while staged too. The shape recorded is that of the committed key,
        // whatever the transaction has written to it.
        case 3:
            ASSERT_EQ(real->watch(Form::key(key)), status_t::success_k);
            model->watches.emplace_back(key, model_.shape(key));
            break;
        case 4: {
            // Being staged already takes precedence over a conflict. A refused stage leaves the
            // writes private and still visible, so the transaction can go on.
            status_t const expected = staged                     ? closed
                                      : model_.conflicts(*model) ? status_t::read_conflict_k
                                                                 : status_t::success_k;
            ASSERT_EQ(real->stage(), expected);
            // A second stage is refused but does not undo the first, hence the `or`.
            model->staged = model->staged || succeeded(expected);
            break;
        }
        case 5: {
            // Watches are checked again, since the other transaction or a direct write may have
            // landed after the stage. On a conflict the transaction stays staged with its writes,
            // ready for a rollback or reset.
            status_t const expected = !staged                    ? closed
                                      : model_.conflicts(*model) ? status_t::read_conflict_k
                                                                 : status_t::success_k;
            ASSERT_EQ(real->commit(), expected);
            if (succeeded(expected))
                model_.commit(*model);
            break;
        }
        case 6:
            ASSERT_EQ(real->rollback(), staged ? status_t::success_k : closed);
            model->staged = false;
            break;
        case 7:
            if (chance(30)) {
                // This resets the transaction and keeps the object, dropping its writes, watches
                // and staged state. The next case, `real.reset()`, empties the optional and
                // destroys the transaction.
                real->reset();
                *model = model_transaction_t();
            }
            break;
        case 8:
            if (chance(20)) {
                real.reset();
                model.reset();
            }
            break;
        case 9: {
            numbers_t const view = model_.view(*model);
            ASSERT_EQ(Form::read(*real, key),
                      view.count(key) ? std::optional<std::int64_t>(view.at(key)) : std::nullopt);
            ASSERT_EQ(*real->contains(Form::key(key)), view.count(key) != 0);
            break;
        }
        case 10:
            if constexpr (Form::ordered_k) {
                auto const window = any_window();
                ASSERT_EQ(erase_window(*real, window), staged ? closed : status_t::success_k);
                if (staged)
                    break;
                // `view` returns a separate map that lives as long as the loop, so adding to
                // `writes` inside it is fine. Keys the transaction cannot see get no erasure
                // recorded.
                for (auto const& [k, v] : model_.view(*model))
                    if (in_window(k, window) &&
                        (!window.first || !window.second || *window.first < *window.second))
                        model->writes[k] = std::nullopt;
            }
            break;
        }
    }

    // Runs after every step so that a divergence is reported at the operation that caused it.
    // Structure is checked before contents, so a broken store is not walked first.
    void check_everything(int step) {
        SCOPED_TRACE("after step " + std::to_string(step));
        ASSERT_TRUE(monotonic_store_is_valid(store_));
        ASSERT_EQ(Form::contents(store_), model_.committed);
        ASSERT_EQ(store_.size(), model_.committed.size());
        for (std::size_t which = 0; which != 2; ++which) {
            if (!transactions_[which])
                continue;
            auto const& real = *transactions_[which];
            ASSERT_TRUE(monotonic_transaction_is_valid(real)) << "transaction " << which;
            numbers_t const view = model_.view(*model_transactions_[which]);
            ASSERT_EQ(Form::contents(real), view) << "transaction " << which;
            if constexpr (Form::ordered_k) {
                std::vector<std::int64_t> expected_order;
                for (auto const& [key, value] : view)
                    expected_order.push_back(key);
                // Comparing contents as maps would hide the order of the walk, so the visited keys
                // are also compared as a sequence.
                ASSERT_EQ(Form::keys_walked([&](auto&& visit) { real.for_each(visit); }),
                          expected_order)
                    << "transaction " << which << " walks its view in key order";
            }
        }
    }

    // Declared first so that it is destroyed last, after the transactions and the store have given
    // back their blocks.
    tavrix_test::live_blocks_balance_t balance_;
    tavrix_test::seeded_rng_t rng_;
    store_t store_;
    // Must come after `store_`: members are destroyed in reverse order, so open transactions go
    // before the store they belong to.
    std::optional<transaction_t> transactions_[2];
    model_t model_;
    std::optional<model_transaction_t> model_transactions_[2];
};

TYPED_TEST_SUITE(MonotonicStoreDifferential, tavrix_test::build_half_t<tavrix_test::monotonic_forms_t>,
                 tavrix_test::monotonic_form_names_t);

TYPED_TEST(MonotonicStoreDifferential, AgreesWithAMapModelAfterEveryStep) {
    int const steps = static_cast<int>(20000 * tavrix_test::stress_scale());
    for (int step = 0; step != steps; ++step) {
        // A draw of 0 acts on the store directly, while 1 and 2 pick transaction slot 0 or 1.
        std::uint64_t const actor = (*this->rng_)() % 3;
        if (actor == 0)
            this->direct_step();
        else
            this->transaction_step(actor - 1);
        if (this->HasFatalFailure())
            return;
        this->check_everything(step);
        if (this->HasFatalFailure())
            return;
    }
}

} // namespace
