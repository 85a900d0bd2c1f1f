-- Databases from before the last-online time of accounts (run by hand, see
-- upgrade_1.sql).
ALTER TABLE vx2_clients ADD COLUMN dt_client_lastonline VARCHAR(32);
