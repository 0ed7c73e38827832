// What the ordered-walk and transaction tests of the bridge share: keys whose
// number gives their order in every layout, a store made and destroyed
// through one table, and listings read back through the table's slots.
//
// The numbered keys stress each layout's comparison: signed integers run
// through zero, unsigned ones through 2^63 (a signed comparison would put
// the upper half first), text grows by a two-byte character (compared as
// unsigned bytes) and bytes by 0xff, each key a prefix of the next but one,
// starting from the empty byte string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/bridge_support.hpp"

namespace tavrix_bridge_test {

inline key_ops_t const* const all_layouts[] = {&key_ops_i64, &key_ops_u64, &key_ops_str, &key_ops_bytes};

// Distinct for distinct n, and ordered as n is, for 0 <= n < 400.
inline key_variant_t ordered_key(key_ops_t const& layout, int n) {
    switch (layout.type) {
    case key_type_t::i64_k: return key_variant_t(std::int64_t{(n - 200) * 3});
    case key_type_t::u64_k: return key_variant_t((std::uint64_t{1} << 63) - 600 + std::uint64_t(n) * 3);
    case key_type_t::str_k: {
        std::string text;
        for (int i = 0; i != n / 2; ++i)
            text += "\xc3\xa9";
        return text_key(n % 2 ? text + "a" : text);
    }
    case key_type_t::bytes_k: return bytes_key(std::string(std::size_t(n / 2), '\xff') + std::string(std::size_t(n % 2), '\0'));
    }
    return key_variant_t();
}

inline std::string layout_name(key_ops_t const& layout) { return layout.name; }

// A store of one table's kind, destroyed with its ledger.
class bridge_store_t {
  public:
    bridge_store_t(store_ops_t const& ops, key_ops_t const& layout) : ops_(&ops), layout_(&layout) {
        expected<void*> made = ops.make(&layout);
        EXPECT_TRUE(made.has_value());
        handle_ = made ? *made : nullptr;
    }
    ~bridge_store_t() {
        if (handle_)
            ops_->destroy(releases_, handle_);
    }
    bridge_store_t(bridge_store_t const&) = delete;
    bridge_store_t& operator=(bridge_store_t const&) = delete;

    store_ops_t const& ops() const { return *ops_; }
    key_ops_t const& layout() const { return *layout_; }
    releases_t& releases() { return releases_; }
    void* handle() const { return handle_; }
    key_variant_t key(int n) const { return ordered_key(*layout_, n); }

    // Writes key n with the integer value 10 n (sets ignore the value).
    status_t put(int n) {
        value_variant_t value(std::int64_t{n} * 10);
        return ops_->upsert(releases_, handle_, key(n), &value);
    }
    void put_all(std::vector<int> const& numbers) {
        for (int n : numbers)
            ASSERT_EQ(put(n), status_t::success_k) << n;
    }
    bool contains(int n) const {
        expected<bool> found = ops_->contains(handle_, key(n));
        return found && *found;
    }
    // The smallest entry, popped through a taker that copies it (a set's
    // entry keeps the signed 0 as its value).
    expected<entry_t> pop_smallest() {
        entry_copy_t taken;
        status_t const popped = ops_->pop_smallest(releases_, handle_, taken);
        if (failed(popped))
            return popped;
        return expected<entry_t>(std::move(taken.entry));
    }

    // The numbers of the keys a fresh cursor over [from, upper) hands out.
    std::vector<int> walked(int from = -1, int upper = -1);
    // Which of the numbers in [0, limit) the store holds, ascending.
    std::vector<int> present(int limit = 400) const {
        std::vector<int> held;
        for (int n = 0; n != limit; ++n)
            if (contains(n))
                held.push_back(n);
        return held;
    }

    // The number of a key handed out, or -1 when it is none of [0, 400).
    int number_of(key_variant_t const& key) const {
        for (int n = 0; n != 400; ++n)
            if (ordered_key(*layout_, n) == key)
                return n;
        return -1;
    }

  private:
    store_ops_t const* ops_;
    key_ops_t const* layout_;
    releases_t releases_;
    void* handle_ = nullptr;
};

// A walk handle of one store, destroyed with it.
class bridge_cursor_t {
  public:
    bridge_cursor_t(bridge_store_t& store, int from = -1, int upper = -1) : store_(&store) {
        key_variant_t start = from >= 0 ? store.key(from) : key_variant_t();
        key_variant_t stop = upper >= 0 ? store.key(upper) : key_variant_t();
        expected<void*> made =
            store.ops().cursor_make(store.handle(), from >= 0 ? &start : nullptr, upper >= 0 ? &stop : nullptr);
        EXPECT_TRUE(made.has_value());
        walk_ = made ? *made : nullptr;
    }
    ~bridge_cursor_t() { store_->ops().cursor_destroy(store_->releases(), walk_); }
    bridge_cursor_t(bridge_cursor_t const&) = delete;
    bridge_cursor_t& operator=(bridge_cursor_t const&) = delete;

    void* handle() const { return walk_; }

    // The next key's number, or -1 once the walk is over.
    int next() {
        key_variant_t key;
        value_variant_t value;
        expected<bool> stepped = store_->ops().cursor_next(walk_, key, &value);
        EXPECT_TRUE(stepped.has_value());
        if (!stepped || !*stepped)
            return -1;
        int const n = store_->number_of(key);
        if (store_->ops().is_associative) {
            auto const* held = std::get_if<std::int64_t>(&value.value);
            EXPECT_TRUE(held && *held == std::int64_t{n} * 10) << n;
        }
        return n;
    }

    std::vector<int> rest() {
        std::vector<int> numbers;
        for (int n = next(); n >= 0 && numbers.size() < 1000; n = next())
            numbers.push_back(n);
        return numbers;
    }

  private:
    bridge_store_t* store_;
    void* walk_ = nullptr;
};

inline std::vector<int> bridge_store_t::walked(int from, int upper) {
    bridge_cursor_t cursor(*this, from, upper);
    return cursor.rest();
}

// The sorted tables, or all of them.
inline std::vector<table_row_t> sorted_tables() {
    std::vector<table_row_t> rows;
    for (table_row_t const& row : all_tables)
        if (row.core == core_t::sorted_k)
            rows.push_back(row);
    return rows;
}

inline bool snapshot_level(table_row_t const& row) { return row.isolation != isolation_choice_t::monotonic_k; }
inline bool records_reads(table_row_t const& row) {
    return row.isolation == isolation_choice_t::serializable_k ||
           row.isolation == isolation_choice_t::strict_serializable_k;
}
inline bool partitioned(table_row_t const& row) { return row.sharing == sharing_choice_t::partitioned_k; }

} // namespace tavrix_bridge_test
