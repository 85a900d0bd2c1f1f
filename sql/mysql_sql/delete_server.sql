-- A server goes with everything that belongs to it, so that no row points
-- to a server id that no longer exists.
DELETE FROM vx2_channel_privileges WHERE i_cp_server_id = :iServerID;
DELETE FROM vx2_channels WHERE i_channel_server_id = :iServerID;
DELETE FROM vx2_server_privileges WHERE i_sp_server_id = :iServerID;
DELETE FROM vx2_clients WHERE i_client_server_id = :iServerID AND :iServerID <> 0;
DELETE FROM vx2_bans WHERE i_ban_server_id = :iServerID;
DELETE FROM vx2_servers WHERE i_server_id = :iServerID;
