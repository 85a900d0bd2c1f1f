-- Databases from before the high-rate Speex codecs (run by hand, see
-- upgrade_1.sql).
ALTER TABLE vx2_servers
  ADD COLUMN b_server_allow_codec_speex15000 TINYINT,
  ADD COLUMN b_server_allow_codec_speex18200 TINYINT,
  ADD COLUMN b_server_allow_codec_speex24600 TINYINT;
