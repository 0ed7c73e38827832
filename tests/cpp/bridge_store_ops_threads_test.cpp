// Several threads through one table at once (scalar values, so no thread
// but the main one touches the interpreter): writers and readers on every
// kind, each writer reading back its own writes; set algebra between two
// stores in both orders and of a store with itself, beside writers of both.
#include "support/bridge_support.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tavrix_bridge_test {
namespace {

using tavrix_test::run_threads;
using tavrix_test::stress_scale;
using tavrix_test::watchdog_t;

// Scales a step count by the stress factor but never goes below 50, so a small factor still leaves
// some work. With 1500 steps, a factor of 2 gives 3000, while 0.01 would give 15 and is raised to
// 50.
int scaled(int steps) { return std::max(50, static_cast<int>(steps * stress_scale())); }

class every_table_threads : public ::testing::TestWithParam<table_row_t> {
  protected:
    store_ops_t const& table() const { return *GetParam().table; }
    bool is_map() const { return GetParam().associative; }
};

// Writers own disjoint key ranges and check every write by reading it back
// at once; readers probe everything; at the end the store holds exactly
// what each writer's model says.
TEST_P(every_table_threads, writers_read_back_their_own_writes_beside_readers) {
    // Declared first, so it is destroyed last and still exists while the container is torn down.
    watchdog_t const watchdog(std::chrono::seconds(120));
    container_t c(table(), key_ops_i64);
    constexpr unsigned writers_k = 3, readers_k = 2;
    // Writer i owns the keys from i * 64 to i * 64 + 63, which makes 192 keys for three writers.
    // Exact checks during the run depend on no other thread writing in that range.
    constexpr std::int64_t range_k = 64;
    int const steps = scaled(1500);
    // One model per writer, all created before the threads start. A writer touches only its own
    // element, so the models need no lock.
    std::vector<std::map<std::int64_t, std::int64_t>> models(writers_k);
    std::atomic<unsigned> writers_done{0};
    run_threads(writers_k + readers_k, [&](unsigned index, std::mt19937_64& rng) {
        // Indices 0 to 2 are writers and 3 and 4 are readers. Readers go on until each writer has
        // counted itself done. They cannot know which keys are present, so they ignore the answers
        // and check only that the size stays within 192.
        if (index >= writers_k) {
            while (writers_done.load() != writers_k) {
                key_variant_t key(static_cast<std::int64_t>(rng() % (writers_k * range_k)));
                (void)c.table->contains(c.store, key);
                if (is_map())
                    (void)c.table->find(c.releases, c.store, key);
                EXPECT_LE(c.size(), writers_k * range_k);
            }
            return;
        }
        auto& model = models[index];
        for (int step = 0; step != steps; ++step) {
            std::int64_t const k = static_cast<std::int64_t>(index) * range_k +
                                   static_cast<std::int64_t>(rng() % range_k);
            key_variant_t key(k);
            switch (rng() % 4) {
            case 0: {
                // Erase must succeed exactly when the model has the key. That can be demanded in
                // the middle of the run because this thread alone writes k.
                status_t const removed = c.table->erase(c.releases, c.store, key, nullptr);
                EXPECT_EQ(succeeded(removed), model.count(k) == 1);
                model.erase(k);
                break;
            }
            case 1:
                if (is_map()) {
                    std::vector<entry_t> batch;
                    for (std::int64_t j = 0; j != 3; ++j) {
                        // The batch wraps around inside the writer's own range. For writer 1 and k
                        // = 126 the keys are 126, 127 and 64, so it never reaches a neighbour's
                        // keys.
                        std::int64_t const other =
                            static_cast<std::int64_t>(index) * range_k + (k + j) % range_k;
                        batch.emplace_back(key_variant_t(other),
                                           value_variant_t(std::int64_t{step}));
                        model[other] = step;
                    }
                    ASSERT_EQ(
                        c.table->upsert_entries(c.releases, c.store, batch.data(), batch.size()),
                        status_t::success_k);
                    break;
                }
                // Sets take no entry batches, so they fall through to the single upsert, which
                // they then do in three of four steps against two of four for maps.
                [[fallthrough]];
            default: {
                value_variant_t value(std::int64_t{step});
                ASSERT_EQ(c.table->upsert(c.releases, c.store, std::move(key), &value),
                          status_t::success_k);
                model[k] = step;
            }
            }
            // A new key is built because the upsert above moved the other one away. The check
            // follows erases and batches as well, so absence is read back too.
            key_variant_t const probe(k);
            ASSERT_EQ(*c.table->contains(c.store, probe), model.count(k) == 1)
                << "own write not read back";
            if (is_map() && model.count(k)) {
                expected<value_variant_t> found = c.table->find(c.releases, c.store, probe);
                ASSERT_TRUE(found);
                ASSERT_EQ(std::get<std::int64_t>(found->value), model[k]);
            }
        }
        writers_done.fetch_add(1);
    });
    // The threads have finished here, so the models can be read without a lock. Their ranges do
    // not overlap, so their sizes add up to the size the store must have.
    std::size_t expected_size = 0;
    for (auto const& model : models) {
        expected_size += model.size();
        for (auto const& [k, v] : model)
            EXPECT_TRUE(c.contains(key_variant_t(k))) << k;
    }
    EXPECT_EQ(c.size(), expected_size);
}

INSTANTIATE_TEST_SUITE_P(all_tables, every_table_threads, ::testing::ValuesIn(all_tables),
                         table_row_name_t());

/* ---- set algebra beside writers ---------------------------------------------------- */

class every_set_table_threads : public ::testing::TestWithParam<table_row_t> {};

// Opposite-order calls over one pair and calls of a store with itself must
// finish while writers queue on both stores.
TEST_P(every_set_table_threads, algebra_in_both_orders_and_with_itself_finishes_beside_writers) {
    watchdog_t const watchdog(std::chrono::seconds(120));
    store_ops_t const& table = *GetParam().table;
    // x starts with 0 to 199 and y with 100 to 299, so they share 100 to 199 at the start.
    container_t x(table, key_ops_i64), y(table, key_ops_i64);
    for (std::int64_t k = 0; k != 200; ++k) {
        ASSERT_EQ(x.put(k), status_t::success_k);
        ASSERT_EQ(y.put(k + 100), status_t::success_k);
    }
    // Results are made here: only this thread may use the interpreter's
    // allocator.
    constexpr unsigned walkers_k = 3, writers_k = 2;
    // Held by pointer, so the vector can grow without moving a container. Each walker gets its own
    // result store.
    std::vector<std::unique_ptr<container_t>> results;
    for (unsigned i = 0; i != walkers_k; ++i)
        results.push_back(std::make_unique<container_t>(table, key_ops_i64));
    int const rounds = scaled(150);
    std::atomic<unsigned> walkers_done{0};
    run_threads(walkers_k + writers_k, [&](unsigned index, std::mt19937_64& rng) {
        if (index >= walkers_k) {
            // The writers have indices 3 and 4: the odd one changes x and the even one y, so both
            // stores have a writer throughout.
            container_t& target = index % 2 ? x : y;
            while (walkers_done.load() != walkers_k) {
                // Draws 50 to 249 only. The union checks below rely on the keys outside this range
                // never being touched.
                std::int64_t const k = 50 + static_cast<std::int64_t>(rng() % 200);
                if (rng() % 2)
                    ASSERT_EQ(target.put(k), status_t::success_k);
                else
                    (void)table.erase(target.releases, target.store, key_variant_t(k), nullptr);
            }
            return;
        }
        container_t& result = *results[index];
        for (int round = 0; round != rounds; ++round) {
            // The result store is used again each round, so it is emptied before the next
            // operation writes to it.
            ASSERT_EQ(table.clear(result.releases, result.store), status_t::success_k);
            auto const algebra = static_cast<algebra_t>(rng() % 4);
            // Walker 0 combines x with y, walker 1 combines y with x, and walker 2 uses x on both
            // sides.
            void* const first = index == 0 ? x.store : index == 1 ? y.store : x.store;
            void* const second = index == 0 ? y.store : index == 1 ? x.store : x.store;
            ASSERT_EQ(table.set_algebra(x.releases, first, second, result.store, algebra),
                      status_t::success_k);
            // Keys 0 to 49 stay in x and 250 to 299 in y throughout.
            if (algebra == algebra_t::union_k) {
                EXPECT_TRUE(result.contains(key_variant_t(std::int64_t{10})));
                // Key 290 exists only in y, which walker 2 never reads.
                if (index != 2) {
                    EXPECT_TRUE(result.contains(key_variant_t(std::int64_t{290})));
                }
            }
            // Tests only that both calls return an answer. The answer itself may change with each
            // write made beside them, so it is not compared.
            EXPECT_TRUE(table.is_subset(first, second));
            EXPECT_TRUE(table.is_disjoint(first, second));
        }
        // Writers run until all three walkers are counted here, so there is writing beside each
        // round.
        walkers_done.fetch_add(1);
    });
}

INSTANTIATE_TEST_SUITE_P(set_tables, every_set_table_threads, ::testing::ValuesIn(set_tables()),
                         table_row_name_t());

} // namespace
} // namespace tavrix_bridge_test
