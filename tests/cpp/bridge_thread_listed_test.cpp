// Records listed per OS thread: whatever order they end in (a greenlet's
// suspended drop can outlive a record listed after it), each leaves the
// list where it stands and the others stay listed; a list taken whole lets
// its records end without relisting them; what a parked thread keeps is
// given back innermost first.
#include "support/bridge_support.hpp"

#include <memory>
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
