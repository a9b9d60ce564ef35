#pragma once
// A catalogue for the pricing of tab items: what each product exercises.
//
//   burger   5.00 (event 6.00, happy hour 4.00); sauces (1 free, at most 3):
//            Ketchup 0.80 (quantities), Mayo 1.50, BBQ 0.80 (also "Smoky"),
//            Napkin free-flagged, Salt; toppings: Cheese 1.00 (charged 1.20,
//            quantities), Bacon 2.00, Gold leaf disabled, Salt again (so
//            Salt is ambiguous)
//   latte    till price 4.00 over a base of 5.00, no tier prices
//   coffee   sizes Small 2.00 (option Soy +0.20) and Large 2.40 (base 2.50,
//            event 2.90, happy hour 2.00, +0.50 per extra; option Oat
//            +0.35); shots (1 free): Extra shot 0.60 (quantities), Syrup
//            0.40 (charged 0.45)
//   meal     8.00; slots Main (the product's till price, extras charged):
//            Burger, Veggie (till price 3.50); Side (1.50, extras free):
//            Chips; Drink (nothing): Cola, Fanta disabled
//   wrap     6.00; combos "Make it a meal" 2.50 (Drink from Cola,
//            Lemonade disabled; Side fixed: chips shown as "Fries") and
//            "Just the wrap" 0.50 without slots
//   chips    2.00, seasoning (2 free): Vinegar 0.20
//   cola 1.50, soup 4.35, tea 4.50, loose 1.25 (NULL selling unit)
//   cheddar (kg) and brie ("Each") are weighed; open-food (ad hoc) and
//   gift (retail service '') are till-only; old is inactive; broken has a
//   text base price; tea's Lava extra costs infinity
//   schedules  Sundays 17:00-19:00; Mondays 22:00-00:00 (never); an
//              inactive Sunday noon hour
//   windows    2026-12-13T20:00:00 to 22:00:00
// Only burger and coffee have tier prices: the rest costs the same at any
// moment, which the tests against the running till rely on.
#include <string_view>

namespace tavolin::testing {

inline constexpr std::string_view kCatalogueSql = R"sql(
INSERT INTO products (id, name, base_price, epos_price, event_price, happy_hour_price, vat_percentage) VALUES
  ('burger', 'Burger', 5.0, NULL, 6.0, 4.0, 20),
  ('latte', 'Latte', 5.0, 4.0, NULL, NULL, 20),
  ('coffee', 'Coffee', 9.0, NULL, 9.5, 8.5, 20),
  ('meal', 'Meal deal', 8.0, NULL, NULL, NULL, 20),
  ('wrap', 'Wrap', 6.0, NULL, NULL, NULL, 20),
  ('veggie', 'Veggie', 3.0, 3.5, NULL, NULL, 20),
  ('chips', 'Chips', 2.0, NULL, NULL, NULL, 20),
  ('cola', 'Cola', 1.5, NULL, NULL, NULL, 0),
  ('soup', 'Soup', 4.35, NULL, NULL, NULL, 5),
  ('tea', 'Tea', 4.5, NULL, NULL, NULL, 12.5);
INSERT INTO products (id, name, base_price, selling_unit) VALUES
  ('cheddar', 'Cheddar', 3, 'kg'), ('brie', 'Brie', 3, 'Each'), ('loose', 'Loose', 1.25, NULL);
INSERT INTO products (id, name, base_price, is_ad_hoc) VALUES ('open-food', 'Open food', 0, 1);
INSERT INTO products (id, name, base_price, retail_service_type) VALUES ('gift', 'Gift card', 10, '');
INSERT INTO products (id, name, base_price, is_active) VALUES ('old', 'Old', 1, 0);
INSERT INTO products (id, name, base_price) VALUES ('broken', 'Broken', 'five');

INSERT INTO product_extra_categories (id, product_id, category_name, number_of_free, maximum) VALUES
  ('burger-sauces', 'burger', 'Sauces', 1, 3),
  ('burger-toppings', 'burger', 'Toppings', 0, 0),
  ('coffee-shots', 'coffee', 'Shots', 1, 0),
  ('chips-seasoning', 'chips', 'Seasoning', 2, 0),
  ('tea-bad', 'tea', 'Broken', 0, 0);
INSERT INTO product_extras (id, product_extra_category_id, extra_id, extra_name, name_override,
                            extra_price, price_override, is_free, has_quantity, is_enabled) VALUES
  ('pe-ketchup', 'burger-sauces', 'ketchup', 'Ketchup', NULL, 0.8, NULL, 0, 1, 1),
  ('pe-mayo', 'burger-sauces', 'mayo', 'Mayo', NULL, 1.5, NULL, 0, 0, 1),
  ('pe-bbq', 'burger-sauces', 'bbq', 'BBQ', 'Smoky', 0.8, NULL, 0, 0, 1),
  ('pe-napkin', 'burger-sauces', 'napkin', 'Napkin', NULL, 0.3, NULL, 1, 1, 1),
  ('pe-salt-1', 'burger-sauces', 'salt', 'Salt', NULL, 0.1, NULL, 0, 0, 1),
  ('pe-cheese', 'burger-toppings', 'cheese', 'Cheese', NULL, 1.0, 1.2, 0, 1, 1),
  ('pe-bacon', 'burger-toppings', 'bacon', 'Bacon', NULL, 2.0, NULL, 0, 0, 1),
  ('pe-gold', 'burger-toppings', 'gold', 'Gold leaf', NULL, 9.0, NULL, 0, 0, 0),
  ('pe-salt-2', 'burger-toppings', 'salt', 'Salt', NULL, 0.1, NULL, 0, 0, 1),
  ('pe-shot', 'coffee-shots', 'shot', 'Extra shot', NULL, 0.6, NULL, 0, 1, 1),
  ('pe-syrup', 'coffee-shots', 'syrup', 'Syrup', NULL, 0.4, 0.45, 0, 0, 1),
  ('pe-vinegar', 'chips-seasoning', 'vinegar', 'Vinegar', NULL, 0.2, NULL, 0, 0, 1),
  ('pe-lava', 'tea-bad', 'lava', 'Lava', NULL, 9e999, NULL, 0, 0, 1);

INSERT INTO product_sizes (id, product_id, name, price, epos_price, event_price, happy_hour_price, extra_surplus) VALUES
  ('coffee-s', 'coffee', 'Small', 2.0, NULL, NULL, NULL, 0),
  ('coffee-l', 'coffee', 'Large', 2.5, 2.4, 2.9, 2.0, 0.5);
INSERT INTO product_size_options (id, product_size_id, name, surplus) VALUES
  ('opt-oat', 'coffee-l', 'Oat', 0.35), ('opt-soy', 'coffee-s', 'Soy', 0.2);

INSERT INTO meal_deal_options (id, product_id, name, price, show_item_surplus, show_extra_surplus, sort_order) VALUES
  ('md-main', 'meal', 'Main', 0, 1, 1, 1),
  ('md-side', 'meal', 'Side', 1.5, 0, 0, 2),
  ('md-drink', 'meal', 'Drink', 0, 0, 0, 3);
INSERT INTO meal_deal_option_products (id, meal_deal_option_id, product_id, product_name, base_price, is_enabled) VALUES
  ('mdp-burger', 'md-main', 'burger', 'Burger', 3.0, 1),
  ('mdp-veggie', 'md-main', 'veggie', 'Veggie', 3.0, 1),
  ('mdp-chips', 'md-side', 'chips', 'Chips', 0, 1),
  ('mdp-cola', 'md-drink', 'cola', 'Cola', 0.75, 1),
  ('mdp-fanta', 'md-drink', 'fanta', 'Fanta', 0, 0);

INSERT INTO combo_upsells (id, product_id, name, price) VALUES
  ('cu-meal', 'wrap', 'Make it a meal', 2.5), ('cu-plain', 'wrap', 'Just the wrap', 0.5);
INSERT INTO combo_upsell_items (id, combo_upsell_id, name, fixed_product_id, fixed_product_name, sort_order) VALUES
  ('cui-drink', 'cu-meal', 'Drink', NULL, NULL, 1),
  ('cui-side', 'cu-meal', 'Side', 'chips', 'Fries', 2);
INSERT INTO combo_upsell_item_products (id, combo_upsell_item_id, product_id, product_name, is_enabled) VALUES
  ('cuip-cola', 'cui-drink', 'cola', 'Cola', 1),
  ('cuip-lemon', 'cui-drink', 'lemonade', 'Lemonade', 0);

INSERT INTO happy_hour_schedules (id, day_of_week, start_time, end_time, is_active) VALUES
  ('hh-sun', 0, '17:00', '19:00', 1),
  ('hh-late', 1, '22:00', '00:00', 1),
  ('hh-off', 0, '12:00', '13:00', 0);
INSERT INTO venue_event_windows (booking_id, starts_at, ends_at) VALUES
  ('bk-1', '2026-12-13T20:00:00', '2026-12-13T22:00:00');
)sql";

}  // namespace tavolin::testing
