#pragma once
// A menu, a floor and a team on top of the venue of support/venue.h, for
// the catalogue, venue and staff routes. What each row exercises:
//
//   categories  food (top, course group cg-main) > burgers (empty image,
//               NULL colour); drinks (age restricted, parent ''); hidden
//               (hidden on the till, holds secret); old-cat (inactive);
//               empty (no products); scan (only a scan-only product)
//   products    meal (sort 1, two slots), burger (two sizes, two extra
//               categories of which one is empty, two primary images, two
//               allergens), cola, wrap (no category, NULL selling unit, a
//               combo with a fixed product that has extras), secret,
//               barcode (scan only), retired (inactive), chips (CHIPS in two
//               categories, slug "fries", one extra category)
//   extras      ec-sauce with ketchup and mayo (mayo has milk), ec-none
//               without extras, an orphan whose category does not exist
//   tables      table-1 Window on fp-1 at x 100, rotation 12.5, allocated
//               ana and bo with blanks around; table-2 '["ana",1]';
//               table-3 '["a"]x'; table-4 section a blob, allocation NULL
//   staff       ana 1234 Manager; bo 5678 (theme dark); cy 9999 inactive;
//               dee with a hash that is no bcrypt hash; eve and fin share 2468
// The PIN hashes are made by the test with bcrypt at cost 4 (staff_sql).
#include <string>
#include <string_view>

namespace tavolin::testing {

inline constexpr std::string_view kMenuSql = R"sql(
INSERT INTO categories (id, name, description, slug, parent_id, path, level, sort_order, image_url,
                        colour, is_active, hidden_on_till, is_age_restricted, course_group_id) VALUES
  ('food', 'Food', 'Hot food', 'food', NULL, 'food', 0, 1, '/img/food.png', '#f00', 1, 0, 0, 'cg-main'),
  ('burgers', 'Burgers', NULL, 'burgers', 'food', 'food/burgers', 1, 2, '', NULL, 1, 0, 0, NULL),
  ('drinks', 'Drinks', 'Cold', 'drinks', '', 'drinks', 0, 3, NULL, '#00f', 1, 0, 1, NULL),
  ('hidden', 'Hidden', NULL, NULL, NULL, NULL, 0, 4, NULL, NULL, 1, 1, 0, NULL),
  ('old-cat', 'Old', NULL, 'old', NULL, 'old', 0, 5, NULL, NULL, 0, 0, 0, NULL),
  ('empty', 'Empty', NULL, 'empty', NULL, 'empty', 0, 6, NULL, NULL, 1, 0, 0, NULL),
  ('scan', 'Scan only', NULL, 'scan', NULL, 'scan', 0, 7, NULL, NULL, 1, 0, 0, NULL);

INSERT INTO products (id, name, description, slug, base_price, sort_order, is_active, is_scan_only,
                      selling_unit, currency) VALUES
  ('meal', 'Meal Deal', NULL, 'meal', 8.0, 1, 1, 0, 'each', 'GBP'),
  ('burger', 'Burger', 'Beef', 'beef-burger', 5.0, 2, 1, 0, 'each', 'GBP'),
  ('cola', 'Cola', NULL, 'cola', 1.5, 3, 1, 0, 'each', 'GBP'),
  ('wrap', 'Wrap', NULL, 'wrap', 6.0, 4, 1, 0, NULL, NULL),
  ('secret', 'Secret', NULL, 'secret', 3.0, 5, 1, 0, 'each', 'GBP'),
  ('barcode', 'Barcode item', NULL, 'barcode', 1.0, 6, 1, 1, 'each', 'GBP'),
  ('retired', 'Retired', NULL, 'retired', 2.0, 7, 0, 0, 'each', 'GBP'),
  ('chips', 'CHIPS', NULL, 'fries', 2.0, 8, 1, 0, 'each', 'GBP');
INSERT INTO product_categories (product_id, category_id) VALUES
  ('meal', 'food'), ('burger', 'burgers'), ('cola', 'drinks'), ('secret', 'hidden'),
  ('barcode', 'scan'), ('retired', 'food'), ('chips', 'food'), ('chips', 'drinks');

INSERT INTO product_sizes (id, product_id, name, price, sort_order) VALUES
  ('b-double', 'burger', 'Double', 7.0, 2), ('b-single', 'burger', 'Single', 5.0, 1);
INSERT INTO product_size_options (id, product_size_id, name, surplus, sort_order) VALUES
  ('o-patty', 'b-double', 'Extra patty', 1.0, 1);
INSERT INTO product_extra_categories (id, product_id, category_name, number_of_free, maximum, sort_order) VALUES
  ('pec-empty', 'burger', 'Empty', 0, 0, 2), ('pec-sauce', 'burger', 'Sauces', 1, 3, 1),
  ('pec-chips', 'chips', 'Seasoning', 0, 0, 1);
INSERT INTO product_extras (id, product_extra_category_id, extra_id, extra_name, extra_price, sort_order) VALUES
  ('pe-ketchup', 'pec-sauce', 'ex-ketchup', 'Ketchup', 0.5, 1),
  ('pe-salt', 'pec-chips', 'salt', 'Salt', 0, 1);
INSERT INTO meal_deal_options (id, product_id, name, price, sort_order) VALUES
  ('mdo-side', 'meal', 'Side', 0, 2), ('mdo-main', 'meal', 'Main', 0, 1);
INSERT INTO meal_deal_option_products (id, meal_deal_option_id, product_id, product_name, base_price, has_extras) VALUES
  ('mdp-burger', 'mdo-main', 'burger', 'Burger', 0, 1),
  ('mdp-burger-2', 'mdo-main', 'burger', 'Burger again', 0, 1),
  ('mdp-chips', 'mdo-side', 'chips', 'Chips', 0, 0);
INSERT INTO combo_upsells (id, product_id, name, price, sort_order) VALUES ('cu-meal', 'wrap', 'Make it a meal', 2.5, 1);
INSERT INTO combo_upsell_items (id, combo_upsell_id, name, fixed_product_id, fixed_product_name, sort_order, fixed_product_has_extras) VALUES
  ('cui-drink', 'cu-meal', 'Drink', NULL, NULL, 2, 0),
  ('cui-side', 'cu-meal', 'Side', 'chips', 'Chips', 1, 1);
INSERT INTO combo_upsell_item_products (id, combo_upsell_item_id, product_id, product_name, has_extras) VALUES
  ('cuip-cola', 'cui-drink', 'cola', 'Cola', 0);
INSERT INTO product_images (id, product_id, url, is_primary, sort_order) VALUES
  ('img-1', 'burger', '/b1.png', 1, 2), ('img-2', 'burger', '/b2.png', 1, 1);
INSERT INTO allergens (id, name, code, icon, colour, sort_order, is_active) VALUES
  ('gluten', 'Gluten', 'GL', 'wheat', '#fa0', 2, 1), ('milk', 'Milk', 'MI', 'cow', '#fff', 1, 1),
  ('nuts', 'Nuts', 'NU', 'nut', '#a50', 3, 0);
INSERT INTO product_allergens (product_id, allergen_id) VALUES ('burger', 'gluten'), ('burger', 'milk');

INSERT INTO extra_categories (id, name, sort_order) VALUES ('ec-none', 'Nothing', 2), ('ec-sauce', 'Sauces', 1);
INSERT INTO extras (id, extra_category_id, name, price, sort_order, is_active) VALUES
  ('ex-mayo', 'ec-sauce', 'Mayo', 0.6, 2, 1), ('ex-ketchup', 'ec-sauce', 'Ketchup', 0.5, 1, 1),
  ('ex-orphan', 'ec-gone', 'Orphan', 1, 3, 1);
INSERT INTO extra_allergens (extra_id, allergen_id) VALUES ('ex-mayo', 'milk');
INSERT INTO course_groups (id, name, sort_order, is_active) VALUES ('cg-start', 'Starters', 2, 0), ('cg-main', 'Mains', 1, 1);

INSERT INTO table_sections (id, name, sort_order) VALUES ('s-b', 'B', 2), ('s-z', 'Z', 1), ('s-a', 'A', 2);
INSERT INTO floor_plans (id, name, canvas_width, canvas_height, sort_order, is_default, layout_elements_json) VALUES
  ('fp-2', 'Terrace', 600, 400, 2, 0, NULL), ('fp-1', 'Main', 1200, 800, 1, 1, '[{"type":"wall"}]');
INSERT INTO pos_profile (id, manual_z_only, enabled_modules, tax_rate, carrier_bag_price) VALUES
  ('profile-1', 1, '["tables","kds"]', '20', 0.1);
UPDATE tables SET section = 'Window', floor_plan_id = 'fp-1', x = 100, rotation = 12.5,
                  allocated_staff_ids = ' ["ana","bo"] ', sort_order = 1 WHERE id = 'table-1';
UPDATE tables SET allocated_staff_ids = '["ana",1]', sort_order = 2 WHERE id = 'table-2';
UPDATE tables SET allocated_staff_ids = '["a"]x', sort_order = 3 WHERE id = 'table-3';
INSERT INTO tables (id, name, capacity, section, allocated_staff_ids, sort_order) VALUES
  ('table-4', 'Bar', 2, X'00', NULL, 0);
INSERT INTO device_settings (key, value) VALUES ('staff_theme:bo', 'dark');
)sql";

// The staff rows with their PINs hashed by `hash(pin)`.
template <class Hash>
std::string staff_sql(Hash hash) {
  return "INSERT INTO pos_staff (id, name, pin_hash, role, colour, is_active) VALUES "
         "('ana', 'Ana', '" +
         hash("1234") +
         "', 'Manager', '#f00', 1), "
         "('bo', 'Bo', '" +
         hash("5678") +
         "', 'Staff', '#0f0', 1), "
         "('cy', 'Cy', '" +
         hash("9999") +
         "', 'Staff', '#00f', 0), "
         "('dee', 'Dee', 'not-a-bcrypt-hash', 'Staff', '#000', 1), "
         "('eve', 'Eve', '" +
         hash("2468") +
         "', 'Staff', '#111', 1), "
         "('fin', 'Fin', '" +
         hash("2468") + "', 'Staff', '#222', 1);";
}

}  // namespace tavolin::testing
