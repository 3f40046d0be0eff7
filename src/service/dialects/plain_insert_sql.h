// The registration statements as plain inserts, shared by the dialects
// whose engines have no "insert unless present" form (Firebird, SQL Server,
// Oracle): a duplicate registration fails with the engine's duplicate-key
// error, which the dialect lets pass (SwallowsError, queue_manager.h).
#pragma once

namespace qoro {

// cSqlRegisterListener.
inline constexpr const char* cPlainRegisterListenerSql =
    "INSERT INTO tbl_Listener(GUID, Name) VALUES (:GUID, :Name)";
// cSqlAddSubscription, finding the channel and the listener by name (Oracle
// has a form of its own).
inline constexpr const char* cPlainAddSubscriptionSql =
    "INSERT INTO tbl_Subscription(GUID, ChannelGUID, ListenerGUID) VALUES (:GUID, (SELECT GUID "
    "FROM tbl_Channel WHERE Name = :ChannelName),(SELECT GUID FROM tbl_Listener WHERE Name = "
    ":ListenerName))";
// cSqlRegisterChannel.
inline constexpr const char* cPlainRegisterChannelSql =
    "INSERT INTO tbl_Channel(GUID, Name) VALUES (:GUID, :Name)";
// cSqlRegisterClient.
inline constexpr const char* cPlainRegisterClientSql =
    "INSERT INTO tbl_Client(GUID, AppName, AppId, ComputerName) VALUES (:GUID, :AppName, :AppId, "
    ":ComputerName)";

}  // namespace qoro
