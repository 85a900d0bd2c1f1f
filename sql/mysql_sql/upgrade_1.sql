-- Databases from before the first Speex codecs. The server never runs the
-- upgrades on MySQL (its tables are created with the current columns); this
-- script is for administrators bringing an old database up by hand.
ALTER TABLE vx2_servers
  ADD COLUMN b_server_allow_codec_speex2150 TINYINT,
  ADD COLUMN b_server_allow_codec_speex3950 TINYINT,
  ADD COLUMN b_server_allow_codec_speex5950 TINYINT,
  ADD COLUMN b_server_allow_codec_speex8000 TINYINT,
  ADD COLUMN b_server_allow_codec_speex11000 TINYINT;
