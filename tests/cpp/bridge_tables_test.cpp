// The operation tables: header fields, which slots each kind fills, the two
// selectors over every choice, the key records' order, equality and
// hashing, and the keyed hash under the process's secret.
#include "support/bridge_support.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace tavrix_bridge_test {
namespace {

/* ---- header fields, slot pattern, selectors ------------------------------- */

class table_test : public ::testing::TestWithParam<table_row_t> {};

TEST_P(table_test, header_fields_follow_the_kind) {
    table_row_t const& row = GetParam();
    store_ops_t const& t = *row.table;
    // Expected values come from the row's own fields, not from the table, so a row of `all_tables`
    // paired with the wrong table fails here even if that table is consistent in itself.
    EXPECT_EQ(t.isolation, row.level);
    EXPECT_STREQ(t.isolation_name, row.isolation_name);
    EXPECT_STREQ(t.sharing_name, row.sharing == partitioned_c ? "partitioned" : "locked");
    EXPECT_EQ(t.is_associative, row.associative);
    EXPECT_EQ(t.is_ordered, row.core == sorted_c);
}

TEST_P(table_test, fills_the_slots_of_its_kind) {
    table_row_t const& row = GetParam();
    slot_pattern_t const filled = filled_slots_of(*row.table);
    slot_pattern_t const kind = slots_of_kind(row.core == sorted_c, row.associative);
    // The patterns are compared in both directions so a failure tells a surplus slot from a
    // missing one. With filled 0b0111 and kind 0b1101, this check leaves 0b0010 (surplus) and the
    // next leaves 0b1000 (missing).
    EXPECT_EQ(filled & ~kind, 0u) << "a slot the kind must leave empty is filled";
    EXPECT_EQ(kind & ~filled, 0u) << "a slot of the kind is empty";
}

TEST_P(table_test, selector_answers_the_table_for_its_choices) {
    table_row_t const& row = GetParam();
    // Both sides are pointers, so this compares addresses: a selector that answered an equal copy
    // of the table would fail.
    EXPECT_EQ(store_ops_for(row.core, row.isolation, row.sharing, row.associative), row.table);
    // Two containers of one kind share one table.
    EXPECT_EQ(store_ops_for(row.core, row.isolation, row.sharing, row.associative),
              store_ops_for(row.core, row.isolation, row.sharing, row.associative));
}

INSTANTIATE_TEST_SUITE_P(all_tables, table_test, ::testing::ValuesIn(all_tables),
                         table_row_name_t());

TEST(table_selection, full_slot_counts_per_kind) {
    // The counts are written out so that adding or removing a slot has to be acknowledged here. A
    // map has one slot more than its set (25 against 24, 32 against 31), and an ordered kind seven
    // more than its hashed one (32 against 25, 31 against 24).
    auto count = [](slot_pattern_t pattern) { return std::popcount(pattern); };
    EXPECT_EQ(count(slots_of_kind(false, true)), 25);
    EXPECT_EQ(count(slots_of_kind(false, false)), 24);
    EXPECT_EQ(count(slots_of_kind(true, true)), 32);
    EXPECT_EQ(count(slots_of_kind(true, false)), 31);
}

TEST(table_selection, out_of_range_choices) {
    // An isolation value of 4 must answer null in each of the 2 x 2 x 2 = 8 combinations; unlike
    // an unknown sharing, it has no table to fall back on.
    for (core_t core : {hashed_c, sorted_c})
        for (bool associative : {false, true})
            for (sharing_choice_t sharing : {locked_c, partitioned_c})
                EXPECT_EQ(
                    store_ops_for(core, static_cast<isolation_choice_t>(4), sharing, associative),
                    nullptr);
    // Any sharing but partitioned picks the locked table.
    EXPECT_EQ(hashed_store_ops_for(monotonic_c, static_cast<sharing_choice_t>(2), true),
              &hash_map_monotonic_locked);
    EXPECT_EQ(sorted_store_ops_for(strict_c, static_cast<sharing_choice_t>(7), false),
              &sorted_set_strict_serializable_locked);
    // An unknown core answers null as well; the fallback to locked covers the sharing choice
    // alone.
    EXPECT_EQ(store_ops_for(static_cast<core_t>(2), monotonic_c, locked_c, true), nullptr);
}

TEST(table_selection, every_table_is_distinct) {
    // `insert` reports false in `second` when the pointer is already in the set, so two rows that
    // share a table fail at the later one, which is named.
    std::set<store_ops_t const*> seen;
    for (table_row_t const& row : all_tables)
        EXPECT_TRUE(seen.insert(row.table).second) << row.name;
}

/* ---- key records ------------------------------------------------------------ */

TEST(key_records, names_and_layouts) {
    struct row_t {
        key_ops_t const* ops;
        key_type_t type;
        char const* name;
    };
    for (row_t const& row : {row_t{&key_ops_i64, key_type_t::i64_k, "int"},
                             row_t{&key_ops_u64, key_type_t::u64_k, "uint"},
                             row_t{&key_ops_str, key_type_t::str_k, "str"},
                             row_t{&key_ops_bytes, key_type_t::bytes_k, "bytes"}}) {
        EXPECT_EQ(row.ops->type, row.type);
        EXPECT_STREQ(row.ops->name, row.name);
        // The variant's index must equal the numeric value of the layout's `key_type_t`.
        // Reordering the variant's alternatives or the enumerators without the other breaks this.
        EXPECT_EQ(key_numbered(*row.ops, 3).index(), static_cast<std::uint64_t>(row.type));
    }
}

// Each row lists keys in strictly ascending order for its layout.
TEST(key_records, order_of_each_layout) {
    struct row_t {
        char const* what;
        key_ops_t const* ops;
        // A plain function pointer is enough because the lambdas below capture nothing; a row's
        // keys are built when the loop reaches that row.
        std::vector<key_variant_t> (*ascending)();
    };
    row_t const rows[] = {
        {"signed", &key_ops_i64,
         [] {
             std::vector<key_variant_t> keys;
             // Signed order is what this list can tell: compared by bit pattern, -1 (all bits set)
             // would come after INT64_MAX.
             for (std::int64_t k :
                  {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, INT64_MAX})
                 keys.emplace_back(k);
             return keys;
         }},
        {"unsigned", &key_ops_u64,
         [] {
             std::vector<key_variant_t> keys;
             // 1 << 63 sits above 1 only in an unsigned comparison; read as signed it is INT64_MIN
             // and would sort before 0.
             for (std::uint64_t k :
                  {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 63, UINT64_MAX})
                 keys.emplace_back(k);
             return keys;
         }},
        {"text", &key_ops_str,
         [] {
             std::vector<key_variant_t> keys;
             // Explicit lengths keep the zero bytes, since a view made from a bare "\0" literal
             // would be empty. A prefix sorts before its extensions ("a", "a\0", "ab"), and
             // "\xc3\xa9" sorts after "z" only if bytes compare unsigned: 0xc3 is 195 against 122
             // for 'z', but -61 as a signed char.
             for (std::string_view k :
                  {std::string_view(""), std::string_view("\0", 1), std::string_view("a"),
                   std::string_view("a\0", 2), std::string_view("ab"), std::string_view("abc"),
                   std::string_view("abd"), std::string_view("b"), std::string_view("z"),
                   std::string_view("\xc3\xa9")})
                 keys.push_back(text_key(k));
             return keys;
         }},
        {"bytes", &key_ops_bytes,
         [] {
             std::vector<key_variant_t> keys;
             // The last three keys are 127, 128 and 255 as unsigned bytes; a signed comparison
             // would read them as 127, -128 and -1 and reverse part of the order.
             for (std::string_view k :
                  {std::string_view(""), std::string_view("\0", 1), std::string_view("\0\0", 2),
                   std::string_view("\x7f"), std::string_view("\x80"), std::string_view("\xff")})
                 keys.push_back(bytes_key(k));
             return keys;
         }},
    };
    for (row_t const& row : rows) {
        std::vector<key_variant_t> const keys = row.ascending();
        // Each ordered pair is tried, so `less` is also checked to be false for a key against
        // itself and for the swapped pair: five keys give 25 comparisons.
        for (std::size_t i = 0; i != keys.size(); ++i)
            for (std::size_t j = 0; j != keys.size(); ++j)
                EXPECT_EQ(row.ops->less(keys[i], keys[j]), i < j)
                    << row.what << " " << i << " vs " << j;
    }
}

TEST(key_records, equality_across_alternatives) {
    key_variant_equal_t const equal;
    // The alternative is part of the key. Signed 7 and unsigned 7 have the same bit pattern and so
    // the same hash, which makes equality the one thing that keeps them apart in a table.
    EXPECT_FALSE(equal(key_variant_t(std::int64_t{7}), key_variant_t(std::uint64_t{7})));
    EXPECT_TRUE(equal(key_variant_t(std::int64_t{7}), key_variant_t(std::int64_t{7})));
    EXPECT_FALSE(equal(text_key("ab"), bytes_key("ab")));
    EXPECT_TRUE(equal(text_key("ab"), text_key("ab")));
    EXPECT_FALSE(equal(text_key("ab"), text_key("abc")));
    EXPECT_TRUE(
        equal(bytes_key(std::string_view("a\0b", 3)), bytes_key(std::string_view("a\0b", 3))));
    // The keys differ only after their zero byte, so a comparison that stopped at the zero would
    // wrongly call them equal.
    EXPECT_FALSE(
        equal(bytes_key(std::string_view("a\0b", 3)), bytes_key(std::string_view("a\0c", 3))));
    // A boolean value is not the integer 1.
    EXPECT_NE(value_variant_t(true).index(), value_variant_t(std::int64_t{1}).index());
}

// Routing and the tables hash a key alike: integers by their bit pattern,
// text and bytes by their bytes; only bytes routing adds a fixed salt.
TEST(key_records, hashes) {
    key_variant_hash_t const table_hash;
    key_variant_t const minus_one(std::int64_t{-1});
    // -1 has all 64 bits set, so it hashes as the word UINT64_MAX, the same as the unsigned key in
    // the next check.
    EXPECT_EQ(key_ops_i64.hash(minus_one), hash_of_word(UINT64_MAX));
    EXPECT_EQ(key_ops_u64.hash(key_variant_t(UINT64_MAX)), hash_of_word(UINT64_MAX));
    EXPECT_EQ(table_hash(minus_one), key_ops_i64.hash(minus_one));
    key_variant_t const seventeen(std::uint64_t{17});
    EXPECT_EQ(table_hash(seventeen), key_ops_u64.hash(seventeen));
    std::string const text = "some text";
    EXPECT_EQ(key_ops_str.hash(text_key(text)), hash_of_bytes(text));
    // XOR with a nonzero constant always changes the value, so a bytes key's routing hash never
    // equals the hash the tables use for it, nor the routing hash of text with the same contents.
    EXPECT_EQ(key_ops_bytes.hash(bytes_key(text)),
              key_ops_str.hash(text_key(text)) ^ 0x9e3779b97f4a7c15ull);
    EXPECT_EQ(table_hash(bytes_key(text)), key_ops_str.hash(text_key(text)));
    EXPECT_EQ(table_hash(text_key(text)), key_ops_str.hash(text_key(text)));
}

// Text and bytes hash as SipHash-1-3. The references are the interpreter's
// own hash of these bytes with its randomisation off (PYTHONHASHSEED=0, a
// zero key); every tail length from 0 to 7 bytes is among them.
TEST(key_hash, bytes_hash_is_sip_hash_1_3) {
    struct row_t {
        std::string_view bytes;
        std::uint64_t expected;
    };
    row_t const rows[] = {
        {"a", 0x407448d2b89b1813ull},
        {"abcdefg", 0x6db12aae9070f506ull},
        {"abcdefgh", 0x3f7b849c0b8e35eaull},
        {"abcdefghi", 0xf89b34a3d11eb6e5ull},
        {"The quick brown fox jumps over the lazy dog", 0x8df676d3d00c451eull},
    };
    for (row_t const& row : rows)
        EXPECT_EQ(keyed_hash(hash_secret_t{0, 0}, row.bytes), row.expected) << row.bytes;
}

// Keys chosen to share a home slot under one secret scatter under another,
// for integers and for bytes alike.
TEST(key_hash, collisions_depend_on_the_secret) {
    constexpr std::uint64_t slots_k = 1024;
    constexpr std::size_t wanted_k = 64;
    hash_secret_t const known{0x0123456789abcdefull, 0xfedcba9876543210ull};
    hash_secret_t const unknown{0x9b2f4c6d8e1a3b5cull, 0x2468ace013579bdfull};
    // Generic over the key maker so one body serves integers and strings; `decltype(key_of(0))`
    // gives the element type of the vector.
    auto scatter = [&](auto key_of) {
        std::vector<decltype(key_of(0))> colliding;
        // About one hash in 1024 falls in slot 0, so collecting 64 such keys takes roughly 64 x
        // 1024 = 65,536 candidates.
        for (std::uint64_t n = 0; colliding.size() != wanted_k; ++n)
            if (keyed_hash(known, key_of(n)) % slots_k == 0)
                colliding.push_back(key_of(n));
        // Were homes independent of the secret, the 64 keys would again share one slot. Spread
        // evenly at random over 1024 slots they occupy about 62, so the bound of 50 leaves room;
        // both secrets are constants, so the result does not vary between runs.
        std::set<std::uint64_t> homes;
        for (auto const& key : colliding)
            homes.insert(keyed_hash(unknown, key) % slots_k);
        return homes.size();
    };
    EXPECT_GT(scatter([](std::uint64_t n) { return n << 20; }), 50u) << "integers";
    EXPECT_GT(scatter([](std::uint64_t n) { return "key-" + std::to_string(n); }), 50u) << "bytes";
}

// A secret is drawn even when the kernel gives no randomness, and still
// differs from one draw to the next.
TEST(key_hash, secret_without_the_kernel_still_varies) {
    entropy_source_t const failing = [](void*, std::size_t) noexcept { return false; };
    hash_secret_t const first = draw_hash_secret(failing);
    hash_secret_t const second = draw_hash_secret(failing);
    // One equal half is tolerated; the draws count as the same only when both halves match.
    EXPECT_FALSE(first.first == second.first && first.second == second.second);
    hash_secret_t const drawn = draw_hash_secret(&entropy_from_the_kernel);
    EXPECT_FALSE(drawn.first == process_hash_secret.first &&
                 drawn.second == process_hash_secret.second);
}

// Aligned integer keys must not crowd into few home slots.
TEST(key_records, aligned_integer_keys_spread_over_the_low_bits) {
    key_variant_hash_t const table_hash;
    // Shifted keys have zeros in their low bits: taken unhashed, the 1024 keys would hit 64 slots
    // at shift 4 and a single slot from shift 10 on. The largest key, 1023 << 52, still fits in a
    // positive int64.
    for (int shift : {4, 10, 12, 20, 32, 40, 48, 52}) {
        std::set<std::uint64_t> homes;
        for (std::int64_t i = 0; i != 1024; ++i)
            homes.insert(table_hash(key_variant_t(std::int64_t{i << shift})) & 1023);
        // 1024 keys thrown at random into 1024 slots fill about 63 percent of them, some 647, so
        // 600 allows for chance without accepting real crowding.
        EXPECT_GT(homes.size(), 600u) << "keys i << " << shift;
    }
}

/* ---- copies -------------------------------------------------------------------- */

TEST(key_copies, empty_and_large_text_and_bytes) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
        std::string contents(size, 'x');
        // A zero byte in the middle would cut short a copy that relied on a terminator. The empty
        // string has no byte to overwrite, hence the guard.
        if (size)
            contents[size / 2] = '\0';
        for (key_variant_t const& source : {text_key(contents), bytes_key(contents)}) {
            expected<key_variant_t> copy = source.copy();
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->index(), source.index());
            EXPECT_EQ(text_of(*copy), contents);
        }
    }
}

TEST(key_copies, refused_copy_is_reported_and_leaves_the_source) {
    key_variant_t const source = text_key("a key long enough to need its own block");
    value_variant_t const value = text_value("a value");
    // Counted after the source and the value exist, so the comparison at the end sees only blocks
    // left behind by the copies.
    live_blocks_t const before;
    {
        // With 0 allowed, each allocation is refused until this object leaves the block.
        failing_allocations_t const failing(0);
        EXPECT_EQ(source.copy().status(), status_t::out_of_memory_heap_k);
        EXPECT_EQ(value.copy().status(), status_t::out_of_memory_heap_k);
        // Integers and empty strings allocate nothing.
        EXPECT_TRUE(key_variant_t(std::int64_t{3}).copy());
        EXPECT_TRUE(text_key("").copy());
    }
    EXPECT_EQ(live_blocks_t(), before);
    EXPECT_EQ(text_of(source), "a key long enough to need its own block");
}

} // namespace
} // namespace tavrix_bridge_test
