-- The interface's tables in epos.db, as far as the native side relies on them.
--
-- The interface owns this schema: it creates these tables and runs its own
-- migrations for new users. The till's native code never runs this file; it
-- only adds the columns it needs when an older interface made these tables
-- without them. Tests load it to stand for a database the interface has set up.

CREATE TABLE IF NOT EXISTS tabs (
  id TEXT PRIMARY KEY,
  table_id TEXT,
  table_name TEXT,
  staff_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'Open',
  guest_count INTEGER CHECK (guest_count IS NULL OR guest_count > 0),
  notes TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  closed_at TEXT,
  discount_type TEXT NOT NULL DEFAULT 'None',
  discount_value REAL NOT NULL DEFAULT 0,
  diners_json TEXT NOT NULL DEFAULT '[]',
  booking_id TEXT,
  use_event_pricing INTEGER NOT NULL DEFAULT 0,
  pos_staff_member_id TEXT,
  discount_amount REAL NOT NULL DEFAULT 0,
  linked_table_ids TEXT,
  campaign_visit_id TEXT
);

CREATE INDEX IF NOT EXISTS idx_tabs_status ON tabs(status);

CREATE TABLE IF NOT EXISTS tab_items (
  id TEXT PRIMARY KEY,
  tab_id TEXT NOT NULL REFERENCES tabs(id) ON DELETE CASCADE,
  product_id TEXT,
  name TEXT NOT NULL DEFAULT '',
  quantity INTEGER NOT NULL DEFAULT 1,
  unit_price REAL NOT NULL DEFAULT 0,
  line_total REAL NOT NULL DEFAULT 0,
  notes TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT '',
  diner_json TEXT,
  price_tier TEXT NOT NULL DEFAULT 'Standard',
  retail_service_type TEXT,
  bill_id TEXT,
  size_name TEXT,
  discount_type TEXT NOT NULL DEFAULT 'None',
  discount_value REAL NOT NULL DEFAULT 0,
  discount_amount REAL NOT NULL DEFAULT 0,
  is_printed INTEGER NOT NULL DEFAULT 0,
  -- What an added line carries from the till's pricing and the tablet.
  product_name TEXT NOT NULL DEFAULT '',
  extras_total REAL NOT NULL DEFAULT 0,
  size_option_name TEXT,
  category_id TEXT,
  course_group_id TEXT,
  course_group_name TEXT,
  course_group_sort_order INTEGER NOT NULL DEFAULT 0,
  vat_percentage REAL NOT NULL DEFAULT 0,
  applied_offer_id TEXT,
  applied_offer_name TEXT
);

CREATE INDEX IF NOT EXISTS idx_tab_items_tab_id ON tab_items(tab_id);
-- A tab's items in the order its view lists them, so that the view reads
-- them in order instead of sorting whole rows.
CREATE INDEX IF NOT EXISTS idx_tab_items_tab_id_created_at ON tab_items(tab_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_tab_items_bill_id ON tab_items(bill_id);

CREATE TABLE IF NOT EXISTS orders (
  id TEXT PRIMARY KEY,
  order_number INTEGER,
  tab_id TEXT,
  table_name TEXT,
  staff_name TEXT,
  status TEXT NOT NULL DEFAULT 'completed',
  subtotal REAL NOT NULL DEFAULT 0,
  discount_type TEXT,
  discount_value REAL NOT NULL DEFAULT 0,
  total REAL NOT NULL DEFAULT 0,
  payment_method TEXT,
  created_at TEXT NOT NULL,
  booking_id TEXT
);

CREATE TABLE IF NOT EXISTS order_items (
  id TEXT PRIMARY KEY,
  order_id TEXT NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
  product_id TEXT,
  name TEXT NOT NULL,
  quantity INTEGER NOT NULL DEFAULT 1,
  unit_price REAL NOT NULL DEFAULT 0,
  line_total REAL NOT NULL DEFAULT 0,
  notes TEXT,
  price_tier TEXT NOT NULL DEFAULT 'Standard'
);

-- What hangs off a tab line. The meal-deal and combo tables are also created
-- by the server at start (src/server/schema.h); the statements here are the
-- same, so either side may create them first.
CREATE TABLE IF NOT EXISTS tab_item_extras (
  id TEXT PRIMARY KEY,
  tab_item_id TEXT NOT NULL,
  extra_id TEXT,
  name TEXT NOT NULL DEFAULT '',
  category_name TEXT NOT NULL DEFAULT '',
  price REAL NOT NULL DEFAULT 0,
  quantity INTEGER NOT NULL DEFAULT 1,
  is_free INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_tab_item_extras_tab_item_id ON tab_item_extras(tab_item_id);

CREATE TABLE IF NOT EXISTS tab_meal_deal_selections (id TEXT PRIMARY KEY, product_id TEXT, tab_item_id TEXT NOT NULL, slot_name TEXT NOT NULL DEFAULT '', product_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tab_meal_deal_selection_extras (id TEXT PRIMARY KEY, tab_meal_deal_selection_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', category_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, quantity INTEGER NOT NULL DEFAULT 1, is_free INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tab_combo_upsells (id TEXT PRIMARY KEY, tab_item_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tab_combo_upsell_items (id TEXT PRIMARY KEY, product_id TEXT, tab_combo_upsell_id TEXT NOT NULL, slot_name TEXT NOT NULL DEFAULT '', product_name TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tab_combo_upsell_item_extras (id TEXT PRIMARY KEY, tab_combo_upsell_item_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', category_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, quantity INTEGER NOT NULL DEFAULT 1, is_free INTEGER NOT NULL DEFAULT 0);

-- Allergen rows are copies of what the device sent, not references: no
-- foreign keys, no look-up in the catalogue.
CREATE TABLE IF NOT EXISTS tab_allergen_notices (
  id TEXT PRIMARY KEY,
  tab_id TEXT NOT NULL,
  allergen_id TEXT NOT NULL,
  allergen_name TEXT NOT NULL,
  allergen_code TEXT NOT NULL,
  allergen_icon TEXT NOT NULL,
  allergen_colour TEXT NOT NULL,
  custom_note TEXT
);
CREATE INDEX IF NOT EXISTS idx_tab_allergen_notices_tab_id ON tab_allergen_notices(tab_id);

CREATE TABLE IF NOT EXISTS tab_item_allergen_overrides (
  id TEXT PRIMARY KEY,
  tab_item_id TEXT NOT NULL,
  allergen_id TEXT NOT NULL,
  allergen_name TEXT NOT NULL,
  allergen_code TEXT NOT NULL,
  allergen_icon TEXT NOT NULL,
  allergen_colour TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tab_item_allergen_overrides_tab_item_id
  ON tab_item_allergen_overrides(tab_item_id);

-- A tab is paid in one or more bills; an item sits on at most one of them
-- (tab_items.bill_id). Only status 'Open' may still change.
CREATE TABLE IF NOT EXISTS bills (
  id TEXT PRIMARY KEY,
  tab_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'Open',
  discount_type TEXT NOT NULL DEFAULT 'None',
  discount_value REAL NOT NULL DEFAULT 0,
  discount_amount REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_bills_tab_id ON bills(tab_id);

CREATE TABLE IF NOT EXISTS tables (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  capacity INTEGER NOT NULL DEFAULT 4,
  is_active INTEGER NOT NULL DEFAULT 1,
  section TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  floor_plan_id TEXT,
  x REAL NOT NULL DEFAULT 0,
  y REAL NOT NULL DEFAULT 0,
  width REAL NOT NULL DEFAULT 100,
  height REAL NOT NULL DEFAULT 80,
  rotation REAL NOT NULL DEFAULT 0,
  shape TEXT NOT NULL DEFAULT 'rectangle',
  highchairs INTEGER NOT NULL DEFAULT 0,
  allocated_staff_ids TEXT DEFAULT '[]',
  is_bookable INTEGER NOT NULL DEFAULT 1,
  is_wheelchair_accessible INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS pos_audit_events (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  reason TEXT,
  detail TEXT,
  order_id TEXT,
  staff_id TEXT,
  staff_name TEXT,
  manager_id TEXT,
  manager_name TEXT,
  device_id TEXT,
  amount REAL,
  created_at TEXT NOT NULL,
  is_synced INTEGER NOT NULL DEFAULT 0,
  synced_at TEXT
);

-- Shared with the server, which creates it at start from the interface's
-- module src/server/lan_tables.sql.ts; the same statement.
CREATE TABLE IF NOT EXISTS kitchen_requests (tab_id TEXT PRIMARY KEY, status TEXT NOT NULL, error TEXT);

-- ---- Catalogue read by the pricing of added tab items ----------------------
-- Products, their sizes and size options, extras in categories, meal-deal
-- slots with their products, combo upsells with their slots, and the
-- settings and calendars of the price tiers. Prices are REAL; a NULL tier
-- price means "the base price"; flags are INTEGER 0/1.
CREATE TABLE IF NOT EXISTS products (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  category_id TEXT,
  base_price REAL NOT NULL DEFAULT 0,
  epos_price REAL,
  event_price REAL,
  happy_hour_price REAL,
  vat_percentage REAL NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1,
  selling_unit TEXT DEFAULT 'each',
  is_ad_hoc INTEGER NOT NULL DEFAULT 0,
  retail_service_type TEXT,
  description TEXT,
  slug TEXT,
  currency TEXT DEFAULT 'GBP',
  is_scan_only INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS product_sizes (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL,
  name TEXT NOT NULL,
  price REAL NOT NULL DEFAULT 0,
  epos_price REAL,
  event_price REAL,
  happy_hour_price REAL,
  extra_surplus REAL NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_product_sizes_product_id ON product_sizes(product_id);

CREATE TABLE IF NOT EXISTS product_size_options (
  id TEXT PRIMARY KEY,
  product_size_id TEXT NOT NULL,
  name TEXT NOT NULL,
  surplus REAL NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS product_extra_categories (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL,
  category_name TEXT NOT NULL DEFAULT '',
  number_of_free INTEGER NOT NULL DEFAULT 0,
  maximum INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_product_extra_categories_product_id
  ON product_extra_categories(product_id);

CREATE TABLE IF NOT EXISTS product_extras (
  id TEXT PRIMARY KEY,
  product_extra_category_id TEXT NOT NULL,
  extra_id TEXT NOT NULL,
  extra_name TEXT NOT NULL DEFAULT '',
  name_override TEXT,
  extra_price REAL NOT NULL DEFAULT 0,
  price_override REAL,
  is_free INTEGER NOT NULL DEFAULT 0,
  has_quantity INTEGER NOT NULL DEFAULT 0,
  is_enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_product_extras_category ON product_extras(product_extra_category_id);

CREATE TABLE IF NOT EXISTS meal_deal_options (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL,
  name TEXT NOT NULL,
  price REAL NOT NULL DEFAULT 0,
  show_item_surplus INTEGER NOT NULL DEFAULT 0,
  show_extra_surplus INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS meal_deal_option_products (
  id TEXT PRIMARY KEY,
  meal_deal_option_id TEXT NOT NULL,
  product_id TEXT,
  product_name TEXT NOT NULL,
  base_price REAL NOT NULL DEFAULT 0,
  is_enabled INTEGER NOT NULL DEFAULT 1,
  has_extras INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS combo_upsells (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL,
  name TEXT NOT NULL,
  price REAL NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS combo_upsell_items (
  id TEXT PRIMARY KEY,
  combo_upsell_id TEXT NOT NULL,
  name TEXT NOT NULL,
  fixed_product_id TEXT,
  fixed_product_name TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  fixed_product_has_extras INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS combo_upsell_item_products (
  id TEXT PRIMARY KEY,
  combo_upsell_item_id TEXT NOT NULL,
  product_id TEXT,
  product_name TEXT NOT NULL,
  is_enabled INTEGER NOT NULL DEFAULT 1,
  has_extras INTEGER NOT NULL DEFAULT 0
);

-- Staff overrides of the tiers: keys 'venue_event_override' and
-- 'happy_hour_override', values 'on' or 'off'.
CREATE TABLE IF NOT EXISTS device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);

-- The server creates these two at start (src/server/schema.h) with the same
-- statements.
CREATE TABLE IF NOT EXISTS happy_hour_schedules (id TEXT PRIMARY KEY, day_of_week INTEGER NOT NULL DEFAULT 0, start_time TEXT NOT NULL DEFAULT '00:00', end_time TEXT NOT NULL DEFAULT '00:00', is_active INTEGER NOT NULL DEFAULT 1, label TEXT);
CREATE TABLE IF NOT EXISTS venue_event_windows (booking_id TEXT PRIMARY KEY, starts_at TEXT NOT NULL, ends_at TEXT NOT NULL, label TEXT);
-- ---- End of the pricing catalogue --------------------------------------------

-- ---- Bills and offers: availability, retail offers, sales campaigns ---------
-- Kept by the interface (its triggers on tab_items count the portions and
-- refuse what is sold out; its triggers on tabs carry guest counts into the
-- visits); the server only reads them, and writes tabs.guest_count.
-- restaurant_availability.profile_id is a pos_profile id.
CREATE TABLE IF NOT EXISTS restaurant_availability (
  profile_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  sold_out INTEGER NOT NULL DEFAULT 0,
  remaining INTEGER CHECK (remaining IS NULL OR remaining >= 0),
  revision INTEGER NOT NULL DEFAULT 0,
  counted_at TEXT,
  PRIMARY KEY (profile_id, product_id)
);

CREATE TABLE IF NOT EXISTS retail_offers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  offer_type TEXT NOT NULL,
  is_enabled INTEGER NOT NULL DEFAULT 1,
  start_date TEXT,
  end_date TEXT,
  priority INTEGER NOT NULL DEFAULT 0,
  percent_off REAL,
  amount_off REAL,
  promo_price REAL,
  trigger_quantity INTEGER,
  reward_quantity INTEGER,
  updated_at TEXT,
  source TEXT NOT NULL DEFAULT 'Manual',
  mechanic_pending INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS retail_offer_products (offer_id TEXT NOT NULL, product_id TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'Both');
CREATE TABLE IF NOT EXISTS retail_offer_categories (offer_id TEXT NOT NULL, category_id TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'Both');
CREATE TABLE IF NOT EXISTS retail_offer_tiers (offer_id TEXT NOT NULL, quantity INTEGER NOT NULL, tier_price REAL NOT NULL);

-- One row (id 1): the back office's campaign definitions as JSON text.
CREATE TABLE IF NOT EXISTS campaign_cache (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL, source_id TEXT);
-- One visit per seated table; its id is that of the visit's first tab, and
-- every tab of the visit carries it in tabs.campaign_visit_id.
CREATE TABLE IF NOT EXISTS campaign_visits (
  id TEXT PRIMARY KEY,
  staff_id TEXT,
  staff_name TEXT,
  guest_count INTEGER,
  table_name TEXT,
  revision INTEGER NOT NULL DEFAULT 0,
  synced_revision INTEGER NOT NULL DEFAULT 0
);
-- category_ids and products hold JSON text.
CREATE TABLE IF NOT EXISTS campaign_products (item_id TEXT PRIMARY KEY, product_id TEXT, category_ids TEXT NOT NULL DEFAULT '[]');
CREATE TABLE IF NOT EXISTS campaign_quantity_events (id INTEGER PRIMARY KEY AUTOINCREMENT, item_id TEXT NOT NULL, ordered_at TEXT NOT NULL, quantity INTEGER NOT NULL, products TEXT NOT NULL DEFAULT '[]');
CREATE TABLE IF NOT EXISTS campaign_settlements (item_id TEXT NOT NULL, order_id TEXT NOT NULL, PRIMARY KEY (item_id, order_id));
-- ---- End of bills and offers -------------------------------------------------

-- ---- Catalogue, venue and staff read by the tablets ------------------------
-- The menu tree and what hangs off a product beyond its prices, the shared
-- extras with their allergens, course groups, the venue's layout and profile,
-- and the staff who sign in on the tablets. Flags are INTEGER 0/1; a staff
-- member's PIN is kept only as a bcrypt hash; a member's theme is the
-- device_settings row 'staff_theme:' || id.
CREATE TABLE IF NOT EXISTS categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  slug TEXT,
  parent_id TEXT,
  path TEXT,
  level INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  image_url TEXT,
  colour TEXT,
  is_active INTEGER NOT NULL DEFAULT 1,
  hidden_on_till INTEGER NOT NULL DEFAULT 0,
  is_age_restricted INTEGER NOT NULL DEFAULT 0,
  is_featured INTEGER NOT NULL DEFAULT 0,
  course_group_id TEXT
);
CREATE TABLE IF NOT EXISTS product_categories (
  product_id TEXT NOT NULL,
  category_id TEXT NOT NULL,
  PRIMARY KEY (product_id, category_id)
);
CREATE TABLE IF NOT EXISTS product_images (
  id TEXT PRIMARY KEY,
  product_id TEXT NOT NULL,
  url TEXT NOT NULL,
  is_primary INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS allergens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  code TEXT NOT NULL DEFAULT '',
  icon TEXT NOT NULL DEFAULT '',
  colour TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS product_allergens (
  product_id TEXT NOT NULL,
  allergen_id TEXT NOT NULL,
  PRIMARY KEY (product_id, allergen_id)
);
CREATE TABLE IF NOT EXISTS course_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS extra_categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS extras (
  id TEXT PRIMARY KEY,
  extra_category_id TEXT NOT NULL,
  name TEXT NOT NULL,
  price REAL NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS extra_allergens (
  extra_id TEXT NOT NULL,
  allergen_id TEXT NOT NULL,
  PRIMARY KEY (extra_id, allergen_id)
);
CREATE TABLE IF NOT EXISTS pos_staff (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  pin_hash TEXT NOT NULL,
  role TEXT NOT NULL,
  colour TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS table_sections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS floor_plans (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  canvas_width INTEGER NOT NULL DEFAULT 1200,
  canvas_height INTEGER NOT NULL DEFAULT 800,
  sort_order INTEGER NOT NULL DEFAULT 0,
  is_default INTEGER NOT NULL DEFAULT 0,
  layout_elements_json TEXT
);
CREATE TABLE IF NOT EXISTS pos_profile (
  id TEXT PRIMARY KEY,
  business_type TEXT NOT NULL DEFAULT 'restaurant',
  vat_mode TEXT NOT NULL DEFAULT 'inclusive',
  tax_rate TEXT,
  enabled_modules TEXT NOT NULL DEFAULT '[]',
  active_module_keys TEXT NOT NULL DEFAULT '[]',
  manual_z_only INTEGER NOT NULL DEFAULT 0,
  barcode_enabled INTEGER NOT NULL DEFAULT 0,
  setup_completed INTEGER NOT NULL DEFAULT 0,
  show_tax_breakdown INTEGER NOT NULL DEFAULT 0,
  service_charge_enabled INTEGER NOT NULL DEFAULT 0,
  service_charge_percentage REAL NOT NULL DEFAULT 0,
  auto_accept_online_orders INTEGER NOT NULL DEFAULT 0,
  audit_trail_visible_to_staff INTEGER NOT NULL DEFAULT 0,
  receipt_business_name TEXT,
  receipt_business_phone TEXT,
  receipt_header TEXT,
  receipt_footer TEXT,
  receipt_vat_number TEXT,
  carrier_bag_price REAL NOT NULL DEFAULT 0,
  carrier_bag_small_price REAL NOT NULL DEFAULT 0,
  carrier_bag_medium_price REAL NOT NULL DEFAULT 0,
  cash_back_fee_percentage REAL NOT NULL DEFAULT 0,
  default_collection_eta_minutes INTEGER NOT NULL DEFAULT 15,
  default_delivery_eta_minutes INTEGER NOT NULL DEFAULT 45,
  trading_day_cutoff_minutes INTEGER NOT NULL DEFAULT 0
);
-- ---- End of the catalogue, venue and staff ----------------------------------

-- ---- Kitchen: voids, stations, staff sign-off and the display tickets ------
-- Shared with the server like kitchen_requests above; the same statements.
CREATE TABLE IF NOT EXISTS kitchen_voids (id TEXT PRIMARY KEY, tab_id TEXT NOT NULL, reason TEXT NOT NULL, created_at TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'Pending', error TEXT);
CREATE TABLE IF NOT EXISTS kitchen_station_items (tab_id TEXT NOT NULL, printer_id TEXT NOT NULL, item_id TEXT NOT NULL, status TEXT NOT NULL, PRIMARY KEY (tab_id, printer_id, item_id));

-- Signing a cancelled tab needs an active staff member of pos_staff above.

-- Tickets of the kitchen displays, written by the interface when it delivers
-- to the kitchen; the server lists them and changes their statuses only.
-- Ticket status: New, InProgress, Ready, Bumped. Line status: Pending,
-- Fired, Preparing, Ready, Served (created Fired).
CREATE TABLE IF NOT EXISTS kds_tickets (
  id TEXT PRIMARY KEY,
  tab_id TEXT,
  order_id TEXT,
  order_number TEXT,
  order_type TEXT NOT NULL DEFAULT 'DineIn',
  table_name TEXT,
  customer_name TEXT,
  customer_phone TEXT,
  delivery_address TEXT,
  staff_name TEXT,
  notes TEXT,
  status TEXT NOT NULL DEFAULT 'New',
  active_course_group_id TEXT,
  priority INTEGER NOT NULL DEFAULT 0,
  allergen_notices_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kds_tickets_status ON kds_tickets(status);
CREATE INDEX IF NOT EXISTS idx_kds_tickets_tab_id ON kds_tickets(tab_id);

CREATE TABLE IF NOT EXISTS kds_ticket_items (
  id TEXT PRIMARY KEY,
  kds_ticket_id TEXT NOT NULL REFERENCES kds_tickets(id) ON DELETE CASCADE,
  tab_item_id TEXT,
  product_name TEXT NOT NULL,
  size_name TEXT,
  size_option_name TEXT,
  quantity INTEGER NOT NULL DEFAULT 1,
  notes TEXT,
  course_group_id TEXT,
  course_group_name TEXT,
  course_group_sort_order INTEGER NOT NULL DEFAULT 0,
  category_id TEXT,
  status TEXT NOT NULL DEFAULT 'Fired',
  fired_at TEXT,
  started_at TEXT,
  ready_at TEXT,
  is_voided INTEGER NOT NULL DEFAULT 0,
  allergen_json TEXT,
  make_without_json TEXT,
  diner_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_kds_ticket_items_ticket ON kds_ticket_items(kds_ticket_id);

CREATE TABLE IF NOT EXISTS kds_ticket_item_extras (
  id TEXT PRIMARY KEY,
  kds_ticket_item_id TEXT NOT NULL REFERENCES kds_ticket_items(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  category_name TEXT NOT NULL DEFAULT '',
  quantity INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_kds_ticket_item_extras_item
  ON kds_ticket_item_extras(kds_ticket_item_id);
-- ---- End of the kitchen tables -------------------------------------------------
