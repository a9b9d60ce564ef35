export const LAN_TABLES_SQL = [
  `CREATE TABLE IF NOT EXISTS order_receipt_context (order_id TEXT PRIMARY KEY, table_name TEXT, bill_name TEXT)`,
  `CREATE TABLE IF NOT EXISTS kitchen_item_sends (item_id TEXT PRIMARY KEY, reference TEXT NOT NULL, sent_at TEXT NOT NULL, ticket_kind TEXT NOT NULL, reprint INTEGER NOT NULL DEFAULT 0)`,
  `CREATE TABLE IF NOT EXISTS kitchen_voids (id TEXT PRIMARY KEY, tab_id TEXT NOT NULL, reason TEXT NOT NULL, created_at TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'Pending', error TEXT)`,
  `CREATE TABLE IF NOT EXISTS lan_operations (id TEXT PRIMARY KEY, target_id TEXT NOT NULL, request_json TEXT NOT NULL, result_json TEXT NOT NULL)`,
  `CREATE TABLE IF NOT EXISTS kitchen_requests (tab_id TEXT PRIMARY KEY, status TEXT NOT NULL, error TEXT)`,
  `CREATE TABLE IF NOT EXISTS kitchen_station_items (tab_id TEXT NOT NULL, printer_id TEXT NOT NULL, item_id TEXT NOT NULL, status TEXT NOT NULL, PRIMARY KEY (tab_id, printer_id, item_id))`,
];
