// A group of store transactions over several bridge stores, driven as the
// front end drives a Transaction: one participant per store, in the order
// given (the caller's canonical order), opened and reset at one cut, staged
// in turn with the earlier ones rolled back when one refuses, and committed
// together. Making the group needs the interpreter lock, which a wait for a
// store gives up; its other steps do not.
#pragma once

#include <cstddef>
#include <vector>

#include "group_commit.hpp"
#include "support/bridge_ordered.hpp"

namespace tavrix_bridge_test {

class bridge_group_t {
  public:
    explicit bridge_group_t(std::vector<bridge_store_t*> const& stores) {
        for (bridge_store_t* store : stores)
            parts_.push_back(participant_t{&store->ops(), nullptr, &store->layout(), &store->releases(),
                                           value_mode_t::scalars_k, store->handle()});
        EXPECT_EQ(open_every_transaction(members_()),
                  status_t::success_k);
    }
    ~bridge_group_t() {
        for (participant_t& part : parts_)
            if (part.transaction)
                part.table->transaction_destroy(*part.releases, part.transaction);
    }
    bridge_group_t(bridge_group_t const&) = delete;
    bridge_group_t& operator=(bridge_group_t const&) = delete;

    participant_t& part(std::size_t k) { return parts_[k]; }

    status_t stage() {
        for (std::size_t k = 0; k != parts_.size(); ++k) {
            status_t const status = parts_[k].table->transaction_stage(*parts_[k].releases, parts_[k].transaction);
            if (failed(status)) {
                while (k != 0) {
                    --k;
                    (void)parts_[k].table->transaction_rollback(*parts_[k].releases, parts_[k].transaction);
                }
                return status;
            }
        }
        return status_t::success_k;
    }
    status_t commit() { return commit_together(members_()); }
    status_t stage_and_commit() {
        status_t const staged = stage();
        return failed(staged) ? staged : commit();
    }
    void reset() { reset_every_transaction(members_()); }

    // Transactional point operations on participant `k`, integer values.
    status_t put(std::size_t k, key_variant_t key, value_variant_t value) {
        participant_t& p = parts_[k];
        return p.table->transaction_upsert(*p.releases, p.transaction, std::move(key), &value);
    }
    status_t watch(std::size_t k, key_variant_t const& key) {
        return parts_[k].table->transaction_watch(parts_[k].transaction, key);
    }
    expected<value_variant_t> find(std::size_t k, key_variant_t const& key) {
        return parts_[k].table->transaction_find(*parts_[k].releases, parts_[k].transaction, key);
    }

  private:
    // Scalar mode: the steps run as a scalar group's, keeping their own
    // ledger brackets.
    group_members_t members_() { return {parts_.data(), parts_.size(), value_mode_t::scalars_k, false}; }

    std::vector<participant_t> parts_;
};

} // namespace tavrix_bridge_test
