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
  staff_name TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  guest_count INTEGER NOT NULL DEFAULT 0,
  notes TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  closed_at TEXT,
  discount_type TEXT,
  discount_value REAL NOT NULL DEFAULT 0,
  diners_json TEXT NOT NULL DEFAULT '[]',
  booking_id TEXT,
  use_event_pricing INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS tab_items (
  id TEXT PRIMARY KEY,
  tab_id TEXT NOT NULL REFERENCES tabs(id) ON DELETE CASCADE,
  product_id TEXT,
  name TEXT NOT NULL,
  quantity INTEGER NOT NULL DEFAULT 1,
  unit_price REAL NOT NULL DEFAULT 0,
  line_total REAL NOT NULL DEFAULT 0,
  notes TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT '',
  diner_json TEXT,
  price_tier TEXT NOT NULL DEFAULT 'Standard',
  retail_service_type TEXT
);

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
