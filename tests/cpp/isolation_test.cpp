// Each isolation level prevents exactly the anomalies it promises. Every case
// is a deterministic interleaving of two or three transactions over one
// locked store, driven step by step from one thread, and asserts per level
// whether the anomaly shows or which conflict refuses it.
//
//   anomaly                      monotonic   snapshot   serializable/strict
//   dirty write                  prevented   prevented  prevented
//   aborted read                 prevented   prevented  prevented
//   intermediate read            prevented   prevented  prevented
//   circular information flow    prevented   prevented  prevented
//   lost update                  shows       write conflict
//   lost update, key watched     read conflict (watch)  write conflict
//   read skew                    shows       prevented (one snapshot; a
//                                                       serializable reader
//                                                       is refused at commit)
//   write skew                   shows       shows      read conflict
//   phantom through a window     shows       shows      phantom conflict
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "support/store_kinds.hpp"

namespace {

using namespace tavrix_test;

template <typename Store>
class Isolation : public store_fixture<Store> {
  protected:
    using store_fixture<Store>::store;
    using entry_t = typename Store::value_t;
    using transaction_t = typename Store::transaction_t;
    using traits = kind_traits<Store>;

    transaction_t open() {
        auto transaction = store().transaction();
        EXPECT_TRUE(transaction.has_value());
        return std::move(*transaction);
    }

    void put(std::int64_t key, std::int64_t value) {
        ASSERT_EQ(store().upsert(entry_t(std::int64_t{key}, std::int64_t{value})), status_t::success_k);
    }

    std::optional<std::int64_t> committed(std::int64_t key) {
        std::optional<std::int64_t> found;
        store().find(key, [&](entry_t const& element) { found = element.mapped; });
        return found;
    }

    static std::optional<std::int64_t> read(transaction_t& transaction, std::int64_t key) {
        std::optional<std::int64_t> found;
        status_t const status = transaction.find(key, [&](entry_t const& element) { found = element.mapped; });
        EXPECT_TRUE(status == status_t::success_k || status == status_t::key_not_found_k) << name_of(status);
        return found;
    }

    static void write(transaction_t& transaction, std::int64_t key, std::int64_t value) {
        ASSERT_EQ(transaction.upsert(entry_t(std::int64_t{key}, std::int64_t{value})), status_t::success_k);
    }

    // Stage then commit; the first refusal is the answer.
    static status_t finish(transaction_t& transaction) {
        status_t const staged = transaction.stage();
        if (failed(staged))
            return staged;
        return transaction.commit();
    }
};

template <typename Store>
using IsolationAnyCollection = Isolation<Store>;
TYPED_TEST_SUITE(IsolationAnyCollection, tavrix_test::build_half_t<locked_map_kinds_t>, kind_names_t);

template <typename Store>
using IsolationOrdered = Isolation<Store>;
TYPED_TEST_SUITE(IsolationOrdered, tavrix_test::build_half_t<locked_ordered_map_kinds_t>, kind_names_t);

// G0: two writers of x and y never interleave their writes in the outcome.
TYPED_TEST(IsolationAnyCollection, DirtyWrite) {
    this->put(1, 0);
    this->put(2, 0);
    auto first = this->open();
    auto second = this->open();
    this->write(first, 1, 10);
    this->write(second, 1, 20);
    this->write(second, 2, 20);
    this->write(first, 2, 10);
    EXPECT_EQ(this->finish(first), status_t::success_k);
    status_t const later = this->finish(second);
    if (TestFixture::traits::monotonic) {
        EXPECT_EQ(later, status_t::success_k) << "nothing was watched: the last writer wins whole";
        EXPECT_EQ(this->committed(1), 20);
        EXPECT_EQ(this->committed(2), 20);
    } else {
        EXPECT_EQ(later, status_t::write_conflict_k) << "the first committer wins";
        EXPECT_EQ(this->committed(1), 10);
        EXPECT_EQ(this->committed(2), 10);
    }
}

// G1a: what an aborted transaction wrote is never read.
TYPED_TEST(IsolationAnyCollection, AbortedRead) {
    this->put(1, 0);
    auto writer = this->open();
    this->write(writer, 1, 99);
    ASSERT_EQ(writer.stage(), status_t::success_k);
    auto reader = this->open();
    EXPECT_EQ(this->read(reader, 1), 0) << "staged versions are invisible";
    EXPECT_EQ(this->committed(1), 0);
    ASSERT_EQ(writer.rollback(), status_t::success_k);
    ASSERT_EQ(writer.reset(), status_t::success_k);
    EXPECT_EQ(this->read(reader, 1), 0);
    EXPECT_EQ(this->finish(reader), status_t::success_k);
    EXPECT_EQ(this->committed(1), 0);
}

// G1b: a value a transaction overwrote before committing is never read.
TYPED_TEST(IsolationAnyCollection, IntermediateRead) {
    this->put(1, 0);
    auto writer = this->open();
    auto reader = this->open();
    this->write(writer, 1, 1);
    EXPECT_EQ(this->read(reader, 1), 0);
    this->write(writer, 1, 2);
    ASSERT_EQ(this->finish(writer), status_t::success_k);
    std::optional<std::int64_t> const after = this->read(reader, 1);
    EXPECT_NE(after, 1) << "the intermediate value leaked";
    EXPECT_EQ(after, TestFixture::traits::snapshot_reads ? 0 : 2);
    auto fresh = this->open();
    EXPECT_EQ(this->read(fresh, 1), 2);
}

// G1c: two transactions each read what the other writes; neither sees the
// other's uncommitted write, so no cycle of information can form.
TYPED_TEST(IsolationAnyCollection, CircularInformationFlow) {
    this->put(1, 0);
    this->put(2, 0);
    auto first = this->open();
    auto second = this->open();
    this->write(first, 1, 1);
    this->write(second, 2, 2);
    EXPECT_EQ(this->read(first, 2), 0);
    EXPECT_EQ(this->read(second, 1), 0);
    ASSERT_EQ(first.stage(), status_t::success_k);
    EXPECT_EQ(this->read(second, 1), 0) << "a staged write is still invisible";
    ASSERT_EQ(first.commit(), status_t::success_k);
    status_t const second_outcome = this->finish(second);
    if (TestFixture::traits::records_reads)
        EXPECT_EQ(second_outcome, status_t::read_conflict_k) << "the read of key 1 is stale";
    else
        EXPECT_EQ(second_outcome, status_t::success_k);
}

// P4: read-modify-write from two transactions; one increment must not vanish.
TYPED_TEST(IsolationAnyCollection, LostUpdate) {
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "key watched before reading" : "key not watched");
        this->put(1, 100);
        auto first = this->open();
        auto second = this->open();
        if (watched) {
            ASSERT_EQ(first.watch(1), status_t::success_k);
            ASSERT_EQ(second.watch(1), status_t::success_k);
        }
        std::int64_t const seen_first = *this->read(first, 1);
        std::int64_t const seen_second = *this->read(second, 1);
        this->write(first, 1, seen_first + 1);
        this->write(second, 1, seen_second + 1);
        EXPECT_EQ(this->finish(first), status_t::success_k);
        status_t const second_outcome = this->finish(second);
        if (TestFixture::traits::monotonic && !watched) {
            EXPECT_EQ(second_outcome, status_t::success_k);
            EXPECT_EQ(this->committed(1), 101) << "the lost update shows at this level";
        } else {
            EXPECT_EQ(second_outcome, TestFixture::traits::monotonic ? status_t::read_conflict_k
                                                                     : status_t::write_conflict_k);
            EXPECT_EQ(this->committed(1), 101) << "the refused transaction published nothing";
        }
    }
}

// G-single: a reader sees half of a transfer.
TYPED_TEST(IsolationAnyCollection, ReadSkew) {
    this->put(1, 50);
    this->put(2, 50);
    auto reader = this->open();
    std::int64_t const x = *this->read(reader, 1);
    auto transfer = this->open();
    this->write(transfer, 1, 40);
    this->write(transfer, 2, 60);
    ASSERT_EQ(this->finish(transfer), status_t::success_k);
    std::int64_t const y = *this->read(reader, 2);
    status_t const outcome = this->finish(reader);
    if (TestFixture::traits::monotonic) {
        EXPECT_EQ(x + y, 110) << "the skew shows at this level";
        EXPECT_EQ(outcome, status_t::success_k);
    } else {
        EXPECT_EQ(x + y, 100) << "one snapshot for every read";
        EXPECT_EQ(outcome, TestFixture::traits::records_reads ? status_t::read_conflict_k : status_t::success_k)
            << "a serializable reader whose reads went stale is refused, read-only or not";
    }
}

// G2-item: each transaction keeps x + y >= 1 on its own, together they break it.
TYPED_TEST(IsolationAnyCollection, WriteSkew) {
    this->put(1, 1);
    this->put(2, 1);
    auto first = this->open();
    auto second = this->open();
    std::int64_t const sum_first = *this->read(first, 1) + *this->read(first, 2);
    std::int64_t const sum_second = *this->read(second, 1) + *this->read(second, 2);
    ASSERT_EQ(sum_first, 2);
    ASSERT_EQ(sum_second, 2);
    this->write(first, 1, 0);
    this->write(second, 2, 0);
    EXPECT_EQ(this->finish(first), status_t::success_k);
    status_t const second_outcome = this->finish(second);
    if (TestFixture::traits::records_reads) {
        EXPECT_EQ(second_outcome, status_t::read_conflict_k);
        EXPECT_EQ(*this->committed(1) + *this->committed(2), 1);
    } else {
        EXPECT_EQ(second_outcome, status_t::success_k);
        EXPECT_EQ(*this->committed(1) + *this->committed(2), 0) << "the write skew shows at this level";
    }
}

// A third party inserts into a window another transaction counted.
TYPED_TEST(IsolationOrdered, PhantomThroughAWindow) {
    this->put(1, 1);
    this->put(9, 1);
    auto counter = this->open();
    auto count_window = [&] {
        int count = 0;
        EXPECT_EQ(counter.range(std::int64_t{0}, std::int64_t{10}, [&](auto const&) { ++count; }),
                  status_t::success_k);
        return count;
    };
    EXPECT_EQ(count_window(), 2);
    auto inserter = this->open();
    this->write(inserter, 5, 1);
    ASSERT_EQ(this->finish(inserter), status_t::success_k);
    int const recount = count_window();
    this->write(counter, 100, 2); // records what it counted
    status_t const outcome = this->finish(counter);
    if (TestFixture::traits::monotonic)
        EXPECT_EQ(recount, 3) << "a monotonic reader sees the new member";
    else
        EXPECT_EQ(recount, 2) << "the snapshot hides the new member";
    EXPECT_EQ(outcome, TestFixture::traits::records_reads ? status_t::phantom_conflict_k : status_t::success_k);
}

// A bystander's commit outside the window is no phantom.
TYPED_TEST(IsolationOrdered, CommitOutsideTheWindowIsNoPhantom) {
    this->put(1, 1);
    auto counter = this->open();
    int count = 0;
    ASSERT_EQ(counter.range(std::int64_t{0}, std::int64_t{10}, [&](auto const&) { ++count; }), status_t::success_k);
    auto bystander = this->open();
    this->write(bystander, 10, 1); // the exclusive upper bound itself
    ASSERT_EQ(this->finish(bystander), status_t::success_k);
    this->write(counter, 100, count);
    EXPECT_EQ(this->finish(counter), status_t::success_k);
}

} // namespace
