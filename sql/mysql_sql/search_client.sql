-- The name is a LIKE pattern as the administrator typed it ("%" and "_"
-- are wildcards, a backslash takes the next character as it is); letter
-- case does not count, as with SQLite.
SELECT i_client_id, s_client_name, b_client_privilege_serveradmin, dt_client_created, dt_client_lastonline
FROM vx2_clients
WHERE i_client_server_id = :iServerID AND s_client_name COLLATE utf8mb4_general_ci LIKE :sName
ORDER BY s_client_name;
