-- Fetches the accounts of that name; the server checks the password against
-- the stored hash itself, so no password appears in this statement.
-- :bServerChecksPassword is bound only by that check: code that still took
-- "a row came back" for a valid login finds no row and fails closed.
SELECT i_client_id, s_client_name, s_client_password, b_client_privilege_serveradmin, dt_client_created
FROM vx2_clients
WHERE s_client_name = :sName AND i_client_server_id = :iServerID AND :bServerChecksPassword = -1
ORDER BY i_client_id;
