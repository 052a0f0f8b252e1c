// Property codes of the SQL Server range (1002-1080): the options of the
// SQL Server connection, set and read through SetProp/GetProp like the core
// codes of core/KdProps.h.
#pragma once

namespace tarnell {

inline constexpr int propAuthentication = 1002;
inline constexpr int propUniqueRecords = 1008;  // record set (OLE DB): ask for unique rows
inline constexpr int propCursorType = 1009;  // record set: TMSCursorType
inline constexpr int propRequestSQLObjects = 1010;  // record set (OLE DB): columns described with their origins
inline constexpr int propQuotedIdentifier = 1016;
inline constexpr int propLanguage = 1017;
inline constexpr int propEncrypt = 1018;
inline constexpr int propNetworkLibrary = 1019;
inline constexpr int propPacketSize = 1020;
inline constexpr int propBCDPrecision = 1021;
inline constexpr int propBCDScale = 1022;
inline constexpr int propWideStrings = 1023;  // record set: UTF-16 text stays UTF-16
inline constexpr int propApplicationName = 1024;
inline constexpr int propWorkstationID = 1025;
inline constexpr int propAutoTranslate = 1026;
inline constexpr int propProvider = 1028;
inline constexpr int propPersistSecurityInfo = 1030;
inline constexpr int propInitialFileName = 1031;
inline constexpr int propMultipleActiveResultSets = 1032;
inline constexpr int propMultipleConnections = 1033;
// The command (OLE DB): a query notification asked of the server with the
// statement, and whether its subscription waits (unique rows asked for).
inline constexpr int propNotification = 1034;
inline constexpr int propNotificationMessage = 1035;
inline constexpr int propNotificationService = 1036;
inline constexpr int propNotificationTimeout = 1037;
inline constexpr int propDelayedSubscription = 1038;
inline constexpr int propOldPassword = 1040;
// The command (OLE DB): a stream the provider writes the statement's result
// into (a TOLEDBOutputStreamRef, or none), and that text's encoding (TMSOutputEncoding).
inline constexpr int propOutputStream = 1043;
inline constexpr int propOutputEncoding = 1044;
inline constexpr int propMaxDatabaseSize = 1041;
inline constexpr int propFailoverPartner = 1042;
inline constexpr int propTrustServerCertificate = 1045;
inline constexpr int propTempFileDirectory = 1050;
inline constexpr int propTempFileMaxSize = 1051;
inline constexpr int propDefaultLockEscalation = 1052;
inline constexpr int propDefaultLockTimeout = 1053;
inline constexpr int propAutoShrinkThreshold = 1054;
inline constexpr int propMaxBufferSize = 1055;
inline constexpr int propFlushInterval = 1056;
inline constexpr int propTransactionCommitMode = 1057;
inline constexpr int propLockTimeout = 1058;
inline constexpr int propLockEscalation = 1059;
inline constexpr int propInitMode = 1060;
inline constexpr int propWideMemos = 1061;
inline constexpr int propCompactVersion = 1062;
inline constexpr int propSetLockTimeout = 1064;
inline constexpr int propNativeClientVersion = 1065;
// The TDS 7 loader's load options (only KeepIdentity changes the load).
inline constexpr int propKeepIdentity = 1066;
inline constexpr int propKeepNulls = 1067;
inline constexpr int propRowsPerBatch = 1068;
inline constexpr int propKilobytesPerBatch = 1069;
inline constexpr int propLockTable = 1070;
inline constexpr int propCheckConstraints = 1071;
inline constexpr int propFireTrigger = 1072;
inline constexpr int propDisableMultipleResults = 1073;  // record set (OLE DB)
inline constexpr int propBaseTableName = 1074;  // record set (OLE DB): the table of a ctBaseTable record set
inline constexpr int propLocaleIdentifier = 1077;
inline constexpr int propHideSystemUniqueFields = 1078;  // record set (OLE DB): hide the provider's unique-row keys
inline constexpr int propForceCreateDatabase = 1079;
inline constexpr int propApplicationIntent = 1080;

}  // namespace tarnell
