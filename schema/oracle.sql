-- Event store of Qoro on Oracle. Times are the server's SYSDATE. Oracle
-- stores an empty AppId as NULL; the client look-up copes with that. The
-- relay makes GUIDs with GenerateGUID (below).
-- The relay names the columns it inserts; columns added later come last, where
-- an upgrade of an older store adds them. The payload is
-- text, so Data is a CLOB: the service binds it as a long text through
-- ODBC, which has no BLOB binding, and a BLOB would take the text for hex.

CREATE TABLE tbl_Channel (
  GUID VARCHAR2(36) NOT NULL,
  Name VARCHAR2(255) NOT NULL,
  CONSTRAINT PK_Channel PRIMARY KEY (GUID),
  CONSTRAINT UQ_Channel_Name UNIQUE (Name)
);

CREATE TABLE tbl_Listener (
  GUID VARCHAR2(36) NOT NULL,
  Name VARCHAR2(255) NOT NULL,
  CONSTRAINT PK_Listener PRIMARY KEY (GUID),
  CONSTRAINT UQ_Listener_Name UNIQUE (Name)
);

CREATE TABLE tbl_Subscription (
  GUID VARCHAR2(36) NOT NULL,
  ChannelGUID VARCHAR2(36) NOT NULL,
  ListenerGUID VARCHAR2(36) NOT NULL,
  CONSTRAINT PK_Subscription PRIMARY KEY (GUID),
  CONSTRAINT UQ_Subscription UNIQUE (ChannelGUID, ListenerGUID)
);

CREATE TABLE tbl_Client (
  GUID VARCHAR2(36) NOT NULL,
  AppName VARCHAR2(255) NOT NULL,
  AppId VARCHAR2(255),
  ComputerName VARCHAR2(255) NOT NULL,
  CONSTRAINT PK_Client PRIMARY KEY (GUID),
  CONSTRAINT UQ_Client UNIQUE (AppName, AppId, ComputerName)
);

CREATE TABLE tbl_Event (
  GUID VARCHAR2(36) NOT NULL,
  ChannelGUID VARCHAR2(36) NOT NULL,
  ListenerGUID VARCHAR2(36) NOT NULL,
  SentTime DATE NOT NULL,
  DelayInterval NUMBER(10),
  Processed NUMBER(1) DEFAULT 0 NOT NULL,
  LockTime DATE,
  LockBy VARCHAR2(36),
  Data CLOB,
  -- Delivery limits (dead-letter listeners): how often a reader locked the
  -- row, and the listener it was moved away from when it was dead-lettered.
  DeliveryCount NUMBER(10) DEFAULT 0 NOT NULL,
  DeadLetteredFrom VARCHAR2(36),
  CONSTRAINT PK_Event PRIMARY KEY (GUID)
);

CREATE INDEX IX_Event_Queue ON tbl_Event (ListenerGUID, Processed, LockBy, SentTime);
CREATE INDEX IX_Event_Sent ON tbl_Event (Processed, SentTime);
CREATE INDEX IX_Event_Lock ON tbl_Event (Processed, LockTime);

-- Owners of channels and listeners, used only when accounts are isolated
-- (LocalKeepra.ini, [AccessControl] IsolateAccounts=1): the organisation
-- account of the session that registered each one. ObjectGUID is the GUID of
-- a channel or a listener; one without a row has no owner.

CREATE TABLE tbl_Owner (
  ObjectGUID VARCHAR2(36) NOT NULL,
  AccountID VARCHAR2(255) NOT NULL,
  CONSTRAINT PK_Owner PRIMARY KEY (ObjectGUID)
);

-- Delivery limits of listeners (dead-letter listeners): a listener with a
-- row whose MaxDeliveries is above 0 moves an event that was handed out that
-- often and comes back to the listener DeadLetterGUID instead. A listener
-- without a row has no limit. Kept apart from tbl_Listener so that a store
-- of an earlier version gets it as a new table.

CREATE TABLE tbl_DeadLetter (
  ListenerGUID VARCHAR2(36) NOT NULL,
  MaxDeliveries NUMBER(10) DEFAULT 0 NOT NULL,
  DeadLetterGUID VARCHAR2(36),
  CONSTRAINT PK_DeadLetter PRIMARY KEY (ListenerGUID)
);

-- A new GUID as 36 upper-case characters in groups 8-4-4-4-12.
CREATE OR REPLACE FUNCTION GenerateGUID RETURN VARCHAR2 IS
  g VARCHAR2(32);
BEGIN
  g := RAWTOHEX(SYS_GUID());
  RETURN SUBSTR(g, 1, 8) || '-' || SUBSTR(g, 9, 4) || '-' || SUBSTR(g, 13, 4) || '-' ||
         SUBSTR(g, 17, 4) || '-' || SUBSTR(g, 21, 12);
END;
/
