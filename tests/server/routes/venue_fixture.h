#pragma once
// The venue of support/venue.h with a running server state on it.
#include "server/server_fixture.h"
#include "support/venue.h"

#include <optional>

namespace tavolin::server::testing {

using tavolin::testing::kVenueSql;

class VenueFixture : public ServerFixture {
 protected:
  void SetUp() override {
    run_sql(ui_schema_sql());
    run_sql(kVenueSql);
    state_.emplace(start_or_fail());
  }

  AppState& state() { return *state_; }

  std::optional<AppState> state_;
};

}  // namespace tavolin::server::testing
