-- Event store of Qoro on Firebird 3 (the database file is created beforehand,
-- with character set UTF8). The client columns are short enough for the
-- client triple to fit in one index key of an 8 KiB page.
-- The relay names the columns it inserts; columns added later come last, where
-- an upgrade of an older store adds them.

CREATE TABLE tbl_Channel (
  GUID VARCHAR(36) NOT NULL,
  Name VARCHAR(255) NOT NULL,
  CONSTRAINT PK_Channel PRIMARY KEY (GUID),
  CONSTRAINT UQ_Channel_Name UNIQUE (Name)
);

CREATE TABLE tbl_Listener (
  GUID VARCHAR(36) NOT NULL,
  Name VARCHAR(255) NOT NULL,
  CONSTRAINT PK_Listener PRIMARY KEY (GUID),
  CONSTRAINT UQ_Listener_Name UNIQUE (Name)
);

CREATE TABLE tbl_Subscription (
  GUID VARCHAR(36) NOT NULL,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  CONSTRAINT PK_Subscription PRIMARY KEY (GUID),
  CONSTRAINT UQ_Subscription UNIQUE (ChannelGUID, ListenerGUID)
);

CREATE TABLE tbl_Client (
  GUID VARCHAR(36) NOT NULL,
  AppName VARCHAR(128) NOT NULL,
  AppId VARCHAR(128),
  ComputerName VARCHAR(128) NOT NULL,
  CONSTRAINT PK_Client PRIMARY KEY (GUID),
  CONSTRAINT UQ_Client UNIQUE (AppName, AppId, ComputerName)
);

CREATE TABLE tbl_Event (
  GUID VARCHAR(36) NOT NULL,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  SentTime TIMESTAMP NOT NULL,
  DelayInterval INTEGER,
  Processed INTEGER DEFAULT 0 NOT NULL,
  LockTime TIMESTAMP,
  LockBy VARCHAR(36),
  Data BLOB SUB_TYPE TEXT,
  -- Delivery limits (dead-letter listeners): how often a reader locked the
  -- row, and the listener it was moved away from when it was dead-lettered.
  DeliveryCount INTEGER DEFAULT 0 NOT NULL,
  DeadLetteredFrom VARCHAR(36),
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
  ObjectGUID VARCHAR(36) NOT NULL,
  AccountID VARCHAR(255) NOT NULL,
  CONSTRAINT PK_Owner PRIMARY KEY (ObjectGUID)
);

-- Delivery limits of listeners (dead-letter listeners): a listener with a
-- row whose MaxDeliveries is above 0 moves an event that was handed out that
-- often and comes back to the listener DeadLetterGUID instead. A listener
-- without a row has no limit. Kept apart from tbl_Listener so that a store
-- of an earlier version gets it as a new table.

CREATE TABLE tbl_DeadLetter (
  ListenerGUID VARCHAR(36) NOT NULL,
  MaxDeliveries INTEGER DEFAULT 0 NOT NULL,
  DeadLetterGUID VARCHAR(36),
  CONSTRAINT PK_DeadLetter PRIMARY KEY (ListenerGUID)
);
