// Records listed per OS thread: whatever order they end in (a greenlet's
// suspended drop can outlive a record listed after it), each leaves the
// list where it stands and the others stay listed; a list taken whole lets
// its records end without relisting them; what a parked thread keeps is
// given back innermost first. Records indexed per OS thread: each is found
// by its name while it lives and not after, whatever order they end in and
// however their names' hashes crowd together; a thread finds only its own;
// a record the index cannot take (no memory for its table) is not indexed
// and leaves the others as they were.
#include "support/bridge_support.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace tavrix_bridge_test {
namespace {

struct record_t : thread_listed_t<record_t> {};

using owned_t = std::unique_ptr<record_t>;

std::vector<record_t*> listed_innermost_first() {
    std::vector<record_t*> listed;
    for (record_t* record = record_t::innermost(); record; record = record->outer())
        listed.push_back(record);
    return listed;
}

TEST(thread_listed, records_leave_the_list_where_they_stand) {
    owned_t a(new record_t), b(new record_t), c(new record_t);
    ASSERT_TRUE(a->listed() && b->listed() && c->listed());
    EXPECT_EQ(listed_innermost_first(), (std::vector{c.get(), b.get(), a.get()}));
    b.reset();
    EXPECT_EQ(listed_innermost_first(), (std::vector{c.get(), a.get()}));
    a.reset();
    EXPECT_EQ(listed_innermost_first(), (std::vector{c.get()}));
    owned_t d(new record_t);
    EXPECT_EQ(listed_innermost_first(), (std::vector{d.get(), c.get()}));
    c.reset();
    EXPECT_EQ(listed_innermost_first(), (std::vector{d.get()}));
    d.reset();
    EXPECT_TRUE(listed_innermost_first().empty());
}

TEST(thread_listed, each_thread_has_its_own_list) {
    owned_t here(new record_t);
    std::vector<record_t*> seen_there;
    std::thread([&] {
        record_t there;
        seen_there = listed_innermost_first();
    }).join();
    EXPECT_EQ(seen_there.size(), 1u);
    EXPECT_NE(seen_there.front(), here.get());
    EXPECT_EQ(listed_innermost_first(), (std::vector{here.get()}));
}

TEST(thread_listed, records_of_a_taken_list_end_without_relisting) {
    owned_t a(new record_t), b(new record_t);
    EXPECT_EQ(record_t::take_all(), b.get());
    EXPECT_TRUE(listed_innermost_first().empty());
    owned_t c(new record_t);
    a.reset();
    b.reset();
    EXPECT_EQ(listed_innermost_first(), (std::vector{c.get()}));
    c.reset();
    EXPECT_TRUE(listed_innermost_first().empty());
}

// A name whose hash the case chooses, so that names can share home slots.
struct name_t {
    int id;
    std::size_t hashed;

    friend bool operator==(name_t const&, name_t const&) = default;
    std::size_t hash() const noexcept { return hashed; }
};

struct named_t : thread_indexed_t<named_t, name_t> {
    explicit named_t(name_t name) noexcept : thread_indexed_t(name) {}
};

using owned_named_t = std::unique_ptr<named_t>;

struct hashing_t {
    char const* name;
    std::size_t (*hash)(int id);
};

// A hash's top bits choose its home slot, whatever the table's size: after
// the first case, every name's home is one slot, one of four, or the first or
// the last, whose run wraps around the table's end into the first's.
hashing_t const hashings[] = {
    {"spread", [](int id) { return std::size_t(id) * 0x9e3779b97f4a7c15u; }},
    {"one home", [](int) { return std::size_t{42}; }},
    {"four homes", [](int id) { return std::size_t(id % 4) << 62; }},
    {"the last home and the first", [](int id) { return id % 2 ? ~std::size_t{0} : std::size_t{0}; }},
};

enum class ending_t { first_made_first, last_made_first, shuffled };

struct ending_case_t {
    char const* name;
    ending_t ending;
};

ending_case_t const endings[] = {{"first made first", ending_t::first_made_first},
                                 {"last made first", ending_t::last_made_first},
                                 {"shuffled", ending_t::shuffled}};

name_t name_of(int id, hashing_t const& hashing) { return {id, hashing.hash(id)}; }

// Every record made and still alive is found by its name, and no other is.
void expect_found(std::vector<owned_named_t> const& records, hashing_t const& hashing) {
    for (int id = 0; id != static_cast<int>(records.size()); ++id) {
        named_t* const found = named_t::find(name_of(id, hashing));
        ASSERT_EQ(found, records[id].get()) << "record " << id;
    }
}

TEST(thread_indexed, records_are_found_by_name_until_they_end_in_any_order) {
    constexpr int count_k = 300;
    tavrix_test::seeded_rng_t rng;
    for (hashing_t const& hashing : hashings)
        for (auto const& [ending_name, ending] : endings) {
            SCOPED_TRACE(std::string(hashing.name) + ", ending " + ending_name);
            ASSERT_FALSE(named_t::any());
            std::vector<owned_named_t> records;
            for (int id = 0; id != count_k; ++id) {
                records.emplace_back(new named_t(name_of(id, hashing)));
                ASSERT_TRUE(records.back()->indexed());
                if (id % 37 == 0)
                    expect_found(records, hashing);
            }
            expect_found(records, hashing);
            std::vector<int> order(count_k);
            std::iota(order.begin(), order.end(), 0);
            if (ending == ending_t::last_made_first)
                std::reverse(order.begin(), order.end());
            if (ending == ending_t::shuffled)
                std::shuffle(order.begin(), order.end(), *rng);
            for (int ended = 0; ended != count_k; ++ended) {
                records[order[ended]].reset();
                if (ended % 23 == 0 || count_k - ended < 4)
                    expect_found(records, hashing);
            }
            EXPECT_FALSE(named_t::any());
        }
}

TEST(thread_indexed, each_thread_finds_only_its_own) {
    hashing_t const& hashing = hashings[0];
    owned_named_t here(new named_t(name_of(1, hashing)));
    named_t* found_there = here.get();
    bool own_found_there = false;
    std::thread([&] {
        found_there = named_t::find(name_of(1, hashing));
        named_t const there(name_of(1, hashing));
        own_found_there = named_t::find(name_of(1, hashing)) == &there;
    }).join();
    EXPECT_EQ(found_there, nullptr);
    EXPECT_TRUE(own_found_there);
    EXPECT_EQ(named_t::find(name_of(1, hashing)), here.get());
}

TEST(thread_indexed, two_records_of_one_name_are_each_found_while_the_other_ends) {
    hashing_t const& hashing = hashings[1];
    owned_named_t first(new named_t(name_of(7, hashing)));
    owned_named_t second(new named_t(name_of(7, hashing)));
    owned_named_t other(new named_t(name_of(8, hashing)));
    named_t* const found = named_t::find(name_of(7, hashing));
    EXPECT_TRUE(found == first.get() || found == second.get());
    (found == first.get() ? first : second).reset();
    EXPECT_EQ(named_t::find(name_of(7, hashing)), (first ? first : second).get());
    EXPECT_EQ(named_t::find(name_of(8, hashing)), other.get());
}

// A record taken out of the index before it ends (its stack gone) is found no
// more, though a live record shares its name; its end later takes none of
// the others out.
TEST(thread_indexed, a_record_taken_out_before_it_ends_is_found_no_more_and_its_end_undoes_nothing) {
    for (hashing_t const& hashing : hashings)
        for (int const count : {0, 1, 40}) {
            SCOPED_TRACE(std::string(hashing.name) + ", " + std::to_string(count) + " others");
            owned_named_t taken_out(new named_t(name_of(count / 2, hashing)));
            std::vector<owned_named_t> records;
            for (int id = 0; id != count; ++id)
                records.emplace_back(new named_t(name_of(id, hashing)));
            taken_out->unindex();
            EXPECT_FALSE(taken_out->indexed());
            if (count == 0) {
                EXPECT_FALSE(named_t::any());
            }
            expect_found(records, hashing);
            taken_out.reset();
            expect_found(records, hashing);
            records.clear();
            EXPECT_FALSE(named_t::any());
        }
}

TEST(thread_indexed, a_record_the_index_cannot_take_is_not_indexed) {
    hashing_t const& hashing = hashings[2];
    std::vector<owned_named_t> records;
    for (int id = 0; id != 8; ++id) {
        SCOPED_TRACE(id);
        {
            failing_allocations_t const failing(0);
            records.emplace_back(new named_t(name_of(id, hashing)));
        }
        // The first record takes no memory, the second a table, the fifth a
        // larger one.
        bool const took_memory = id == 1 || id == 4;
        ASSERT_EQ(records.back()->indexed(), !took_memory);
        if (took_memory) {
            EXPECT_EQ(named_t::find(name_of(id, hashing)), nullptr);
            records.back().reset(new named_t(name_of(id, hashing)));
            ASSERT_TRUE(records.back()->indexed());
        }
        expect_found(records, hashing);
    }
    records.clear();
    EXPECT_FALSE(named_t::any());
}

std::vector<int> given_back;

void give_back(void* kept) noexcept { given_back.push_back(*static_cast<int*>(kept)); }

TEST(given_back_if_parked, a_parked_thread_gives_back_the_innermost_first) {
    int first = 1, second = 2;
    given_back.clear();
    {
        given_back_if_parked_t const outer(&give_back, &first);
        given_back_if_parked_t const inner(&give_back, &second);
        given_back_if_parked_t::give_all_back();
        EXPECT_EQ(given_back, (std::vector{2, 1}));
        EXPECT_EQ(given_back_if_parked_t::innermost(), nullptr);
    }
    EXPECT_EQ(given_back_if_parked_t::innermost(), nullptr);
    EXPECT_EQ(given_back, (std::vector{2, 1}));
}

} // namespace
} // namespace tavrix_bridge_test
