// Set algebra under concurrent writers: a store against itself, and two
// stores walked in opposite orders at once, must all finish while writers
// queue on both (a queued writer keeps new readers out).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ranges>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_kinds.hpp"
#include "support/test_support.hpp"
#include "tavrix/set_algebra.hpp"

namespace {

using namespace tavrix_test;
using namespace std::chrono_literals;

template <typename Store>
class SetAlgebraThreads : public ::testing::Test {
  protected:
    static Store make(std::int64_t count) {
        return filled_set<Store>(std::views::iota(std::int64_t{0}, count));
    }
};

TYPED_TEST_SUITE(SetAlgebraThreads, tavrix_test::build_half_t<set_kinds_t>, kind_names_t);

TYPED_TEST(SetAlgebraThreads, WalksFinishWhileWritersQueue) {
    watchdog_t watchdog(300s);
    auto a = TestFixture::make(200);
    auto b = TestFixture::make(150);
    std::atomic<bool> walking{true};
    int const walks = static_cast<int>(20 * stress_scale());

    // Writers keep both stores' locks contended, so any walk that waited on
    // a lock it already held, or took the two in clashing orders, would hang.
    std::vector<std::thread> writers;
    for (int w = 0; w != 4; ++w)
        writers.emplace_back([&, w] {
            // Keys come and go in `a` above every key of `b`, and `b` is only
            // rewritten with keys it holds, so b stays a subset of a throughout.
            std::int64_t key = 1000 + w;
            while (walking.load()) {
                EXPECT_EQ(a.upsert(std::int64_t{key}), status_t::success_k);
                EXPECT_EQ(a.erase(std::int64_t{key}), status_t::success_k);
                EXPECT_EQ(b.upsert(key % 150), status_t::success_k);
                key += 4;
            }
        });

    run_threads(6, [&](unsigned index, std::mt19937_64&) {
        for (int i = 0; i != walks; ++i) {
            std::size_t produced = 0;
            auto count = [&](std::int64_t) { ++produced; };
            switch ((index + static_cast<unsigned>(i)) % 6) {
            case 0: EXPECT_EQ(walk_algebra<algebra_t::union_k>(a, b, count), status_t::success_k); break;
            case 1: EXPECT_EQ(walk_algebra<algebra_t::symmetric_difference_k>(b, a, count), status_t::success_k); break;
            case 2: EXPECT_EQ(walk_algebra<algebra_t::intersection_k>(a, a, count), status_t::success_k); break;
            case 3: EXPECT_TRUE(*is_subset(b, a)); break;
            case 4: EXPECT_FALSE(*is_disjoint(a, b)); break;
            case 5: EXPECT_TRUE(*is_subset(a, a)); break;
            }
            if ((index + static_cast<unsigned>(i)) % 6 == 2) {
                EXPECT_GE(produced, 200u);
            }
        }
    });
    walking = false;
    for (auto& writer : writers)
        writer.join();
}

} // namespace
