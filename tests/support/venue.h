/*
 * Pairs a set of rows with the JSON expected for three of its tabs, so a test can load the one and
 * compare against the other. The interface's schema has to be in the database before the rows go
 * in. The views follow from the rows by hand-checkable sums and defaults, so a change to a row
 * usually needs the same change in a view. Keys stand in alphabetical order and amounts carry a
 * decimal point, which matters wherever the comparison is made on text.
 */
#pragma once
// A small venue on the interface's schema.
//
//   tab-a  Open, table-1, Ana, discount 5, one diner, one notice
//     item-1  20.0, on bill-1, diner d1, printed; one extra, one meal-deal
//             selection with one extra, one allergen override
//     item-2  12.5 less 2.5, on no bill; a selection without extras and a
//             combo upsell with one item that has one extra
//     item-3  deleted, with an extra and an override that must show nowhere
//     bill-1  Open, bill-2 Paid (no items)
//   tab-b  Closed, one item (10.0)
//   tab-c  Open, no items, bill-3 Open
//   tables  table-1 (tab-a's), table-2 free, table-3 not active
#include <string_view>

namespace tavolin::testing {

// For tab-a the expected subtotal is 20 + (12.5 - 2.5) = 30.0. The deleted item's 99 is left out,
// and so are the prices of the Bread extra (1.5) and the Large upsell (2); the tab's own discount
// of 5 is shown beside the subtotal, not taken from it. Deleted item-3 has the earliest time of
// the tab's items, so it would lead the list if sorting by time let it through. item-1 names
// bill-1 before that bill is inserted, so the script needs a schema or connection that does not
// check that reference statement by statement.
inline constexpr std::string_view kVenueSql = R"sql(
INSERT INTO tables (id, name, capacity, is_active) VALUES ('table-1', 'Table 1', 4, 1);
INSERT INTO tables (id, name, capacity, is_active) VALUES ('table-2', 'Table 2', 2, 1);
INSERT INTO tables (id, name, capacity, is_active) VALUES ('table-3', 'Table 3', 6, 0);
INSERT INTO tabs (id, table_id, staff_name, status, guest_count, created_at, updated_at,
                  discount_type, discount_value, discount_amount, diners_json)
VALUES ('tab-a', 'table-1', 'Ana', 'Open', 2, '2026-01-01T12:00:00+00:00',
        '2026-01-01T12:05:00+00:00', 'Fixed', 5, 5, '[{"id":"d1","name":"Bo"}]');
INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-b', 'Ana', 'Closed', '2026-01-01T11:00:00+00:00', '2026-01-01T11:30:00+00:00');
INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
VALUES ('tab-c', 'Cy', 'Open', '2026-01-01T13:00:00+00:00', '2026-01-01T13:00:00+00:00');

INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, created_at,
                       diner_json, bill_id, is_printed)
VALUES ('item-1', 'tab-a', 'Soup', 2, 10, 20, '2026-01-01T12:01:00+00:00', '{"id":"d1"}',
        'bill-1', 1);
INSERT INTO tab_items (id, tab_id, name, unit_price, line_total, discount_amount, created_at)
VALUES ('item-2', 'tab-a', 'Meal deal', 12.5, 12.5, 2.5, '2026-01-01T12:02:00+00:00');
INSERT INTO tab_items (id, tab_id, name, line_total, created_at, is_deleted)
VALUES ('item-3', 'tab-a', 'Gone', 99, '2026-01-01T12:00:30+00:00', 1);
INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
VALUES ('item-9', 'tab-b', 'Tea', 10, '2026-01-01T11:01:00+00:00');

INSERT INTO tab_item_extras (id, tab_item_id, name, price) VALUES ('x-1', 'item-1', 'Bread', 1.5);
INSERT INTO tab_item_extras (id, tab_item_id, name, price) VALUES ('x-3', 'item-3', 'Gone', 1);
INSERT INTO tab_meal_deal_selections (id, tab_item_id, slot_name, product_name)
VALUES ('sel-1', 'item-1', 'Side', 'Chips');
INSERT INTO tab_meal_deal_selection_extras (id, tab_meal_deal_selection_id, name, price)
VALUES ('selx-1', 'sel-1', 'Salt', 0);
INSERT INTO tab_meal_deal_selections (id, tab_item_id, slot_name, product_name)
VALUES ('sel-2', 'item-2', 'Main', 'Burger');
INSERT INTO tab_combo_upsells (id, tab_item_id, name, price) VALUES ('up-1', 'item-2', 'Large', 2);
INSERT INTO tab_combo_upsell_items (id, tab_combo_upsell_id, slot_name, product_name)
VALUES ('upi-1', 'up-1', 'Drink', 'Cola');
INSERT INTO tab_combo_upsell_item_extras (id, tab_combo_upsell_item_id, name, price)
VALUES ('upx-1', 'upi-1', 'Ice', 0);
INSERT INTO tab_item_allergen_overrides (id, tab_item_id, allergen_id, allergen_name,
                                         allergen_code, allergen_icon, allergen_colour)
VALUES ('ov-1', 'item-1', 'al-1', 'Gluten', 'GL', 'wheat', '#fa0');
INSERT INTO tab_item_allergen_overrides (id, tab_item_id, allergen_id, allergen_name,
                                         allergen_code, allergen_icon, allergen_colour)
VALUES ('ov-3', 'item-3', 'al-1', 'Gluten', 'GL', 'wheat', '#fa0');
INSERT INTO tab_allergen_notices (id, tab_id, allergen_id, allergen_name, allergen_code,
                                  allergen_icon, allergen_colour, custom_note)
VALUES ('n-1', 'tab-a', 'al-2', 'Nuts', 'NU', 'nut', '#a50', 'Severe');

INSERT INTO bills (id, tab_id, name, status, created_at, updated_at)
VALUES ('bill-1', 'tab-a', 'Bill 1', 'Open', '2026-01-01T12:03:00+00:00', '2026-01-01T12:03:00+00:00');
INSERT INTO bills (id, tab_id, name, status, created_at, updated_at)
VALUES ('bill-2', 'tab-a', 'Bill 2', 'Paid', '2026-01-01T12:04:00+00:00', '2026-01-01T12:04:00+00:00');
INSERT INTO bills (id, tab_id, name, status, created_at, updated_at)
VALUES ('bill-3', 'tab-c', 'Bill 1', 'Open', '2026-01-01T13:01:00+00:00', '2026-01-01T13:01:00+00:00');
)sql";

// The views of the venue's tabs, exactly as devices receive them.
inline constexpr std::string_view kTabAView =
    R"json({"allergenNotices":[{"allergenCode":"NU","allergenColour":"#a50","allergenIcon":"nut","allergenId":"al-2","allergenName":"Nuts","customNote":"Severe","id":"n-1","tabId":"tab-a"}],"bills":[{"createdAt":"2026-01-01T12:03:00+00:00","discountAmount":0.0,"discountType":"None","discountValue":0.0,"id":"bill-1","itemCount":1,"name":"Bill 1","sortOrder":0,"status":"Open","subTotal":20.0,"tabId":"tab-a","updatedAt":"2026-01-01T12:03:00+00:00"},{"createdAt":"2026-01-01T12:04:00+00:00","discountAmount":0.0,"discountType":"None","discountValue":0.0,"id":"bill-2","itemCount":0,"name":"Bill 2","sortOrder":0,"status":"Paid","subTotal":-0.0,"tabId":"tab-a","updatedAt":"2026-01-01T12:04:00+00:00"}],"bookingId":null,"campaignVisitId":null,"closedAt":null,"createdAt":"2026-01-01T12:00:00+00:00","diners":[{"id":"d1","name":"Bo"}],"discountAmount":5.0,"discountType":"Fixed","discountValue":5.0,"guestCount":2,"id":"tab-a","items":[{"allergenOverrides":[{"allergenCode":"GL","allergenColour":"#fa0","allergenIcon":"wheat","allergenId":"al-1","allergenName":"Gluten","id":"ov-1","tabItemId":"item-1"}],"appliedOfferId":null,"appliedOfferName":null,"billId":"bill-1","categoryId":null,"comboUpsells":[],"courseGroupId":null,"courseGroupName":null,"courseGroupSortOrder":0,"createdAt":"2026-01-01T12:01:00+00:00","diner":{"id":"d1"},"discountAmount":0.0,"discountType":"None","discountValue":0.0,"extras":[{"categoryName":"","extraId":null,"id":"x-1","isFree":false,"name":"Bread","price":1.5,"quantity":1,"tabItemId":"item-1"}],"extrasTotal":0.0,"id":"item-1","isDeleted":false,"isPrinted":true,"lineTotal":20.0,"mealDealSelections":[{"extras":[{"categoryName":"","id":"selx-1","isFree":false,"name":"Salt","price":0.0,"quantity":1,"tabMealDealSelectionId":"sel-1"}],"id":"sel-1","price":0.0,"productId":null,"productName":"Chips","slotName":"Side","sortOrder":0,"tabItemId":"item-1"}],"name":"Soup","notes":null,"priceTier":"Standard","productId":null,"productName":"","quantity":2,"retailServiceType":null,"sizeName":null,"sizeOptionName":null,"tabId":"tab-a","unitPrice":10.0,"vatPercentage":0.0},{"allergenOverrides":[],"appliedOfferId":null,"appliedOfferName":null,"billId":null,"categoryId":null,"comboUpsells":[{"id":"up-1","items":[{"extras":[{"categoryName":"","id":"upx-1","isFree":false,"name":"Ice","price":0.0,"quantity":1,"tabComboUpsellItemId":"upi-1"}],"id":"upi-1","productId":null,"productName":"Cola","slotName":"Drink","sortOrder":0,"tabComboUpsellId":"up-1"}],"name":"Large","price":2.0,"tabItemId":"item-2"}],"courseGroupId":null,"courseGroupName":null,"courseGroupSortOrder":0,"createdAt":"2026-01-01T12:02:00+00:00","diner":null,"discountAmount":2.5,"discountType":"None","discountValue":0.0,"extras":[],"extrasTotal":0.0,"id":"item-2","isDeleted":false,"isPrinted":false,"lineTotal":12.5,"mealDealSelections":[{"extras":[],"id":"sel-2","price":0.0,"productId":null,"productName":"Burger","slotName":"Main","sortOrder":0,"tabItemId":"item-2"}],"name":"Meal deal","notes":null,"priceTier":"Standard","productId":null,"productName":"","quantity":1,"retailServiceType":null,"sizeName":null,"sizeOptionName":null,"tabId":"tab-a","unitPrice":12.5,"vatPercentage":0.0}],"linkedTableIds":null,"notes":null,"posStaffMemberId":null,"staffName":"Ana","status":"Open","subTotal":30.0,"tableId":"table-1","tableName":null,"updatedAt":"2026-01-01T12:05:00+00:00","useEventPricing":0})json";
// Shows what a sparsely filled row turns into. item-9 sets neither quantity nor unit price, and
// the view expects 1 and 0.0, yet its line total is 10.0: the stored total is used and not
// quantity times price, which would give 0. The tab's subtotal is that same 10.0. A closed tab
// keeps its items in the view, and `closedAt` stays null because the row sets no closing time; the
// status alone marks it as closed. Without a table or a guest count, `tableId` and `guestCount`
// are null and not left out.
inline constexpr std::string_view kTabBView =
    R"json({"allergenNotices":[],"bills":[],"bookingId":null,"campaignVisitId":null,"closedAt":null,"createdAt":"2026-01-01T11:00:00+00:00","diners":[],"discountAmount":0.0,"discountType":"None","discountValue":0.0,"guestCount":null,"id":"tab-b","items":[{"allergenOverrides":[],"appliedOfferId":null,"appliedOfferName":null,"billId":null,"categoryId":null,"comboUpsells":[],"courseGroupId":null,"courseGroupName":null,"courseGroupSortOrder":0,"createdAt":"2026-01-01T11:01:00+00:00","diner":null,"discountAmount":0.0,"discountType":"None","discountValue":0.0,"extras":[],"extrasTotal":0.0,"id":"item-9","isDeleted":false,"isPrinted":false,"lineTotal":10.0,"mealDealSelections":[],"name":"Tea","notes":null,"priceTier":"Standard","productId":null,"productName":"","quantity":1,"retailServiceType":null,"sizeName":null,"sizeOptionName":null,"tabId":"tab-b","unitPrice":0.0,"vatPercentage":0.0}],"linkedTableIds":null,"notes":null,"posStaffMemberId":null,"staffName":"Ana","status":"Closed","subTotal":10.0,"tableId":null,"tableName":null,"updatedAt":"2026-01-01T11:30:00+00:00","useEventPricing":0})json";
// Covers the empty sums. With no items, both the tab and bill-3 expect a subtotal of -0.0, while
// the discounts beside them are plain 0.0. The two zeros are equal as numbers but differ as text,
// so a total that starts from 0.0 would pass a numeric check and fail a comparison of the written
// JSON. Adding to -0.0 leaves other sums unchanged: -0.0 + 20 is 20. The bill is called "Bill 1",
// as bill-1 of tab-a is, so a lookup that goes by name and not by id or tab could pick the wrong
// one.
inline constexpr std::string_view kTabCView =
    R"json({"allergenNotices":[],"bills":[{"createdAt":"2026-01-01T13:01:00+00:00","discountAmount":0.0,"discountType":"None","discountValue":0.0,"id":"bill-3","itemCount":0,"name":"Bill 1","sortOrder":0,"status":"Open","subTotal":-0.0,"tabId":"tab-c","updatedAt":"2026-01-01T13:01:00+00:00"}],"bookingId":null,"campaignVisitId":null,"closedAt":null,"createdAt":"2026-01-01T13:00:00+00:00","diners":[],"discountAmount":0.0,"discountType":"None","discountValue":0.0,"guestCount":null,"id":"tab-c","items":[],"linkedTableIds":null,"notes":null,"posStaffMemberId":null,"staffName":"Cy","status":"Open","subTotal":-0.0,"tableId":null,"tableName":null,"updatedAt":"2026-01-01T13:00:00+00:00","useEventPricing":0})json";

}  // namespace tavolin::testing
