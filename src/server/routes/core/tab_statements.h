#pragma once
// Statements that several tab routes run alike, named once.
#include <string_view>

namespace tavolin::server {

// Marks a tab changed (its `updated_at`), for devices that list changed tabs.
inline constexpr std::string_view kStampSql = "UPDATE tabs SET updated_at = ? WHERE id = ?";
inline constexpr std::string_view kDinersSql = "SELECT diners_json FROM tabs WHERE id = ?";
// A bill leaves "Open" once anything was paid on it.
inline constexpr std::string_view kPaidBillsSql =
    "SELECT COUNT(*) FROM bills WHERE tab_id = ? AND status != 'Open'";

}  // namespace tavolin::server
