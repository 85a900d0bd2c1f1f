-- The account's channel privileges go with it.
DELETE FROM vx2_channel_privileges WHERE i_cp_server_id = :iServerID AND i_cp_client_id = :iClientID;
DELETE FROM vx2_clients WHERE i_client_server_id = :iServerID AND i_client_id = :iClientID;
