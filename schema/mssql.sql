-- Event store of Qoro on Microsoft SQL Server. Times are the server's
-- GetDate(). NEWID() converts to the upper-case 36-character text the GUID
-- columns hold. The relay names the columns it inserts; columns added later come last, where
-- an upgrade of an older store adds them.

CREATE TABLE tbl_Channel (
  GUID VARCHAR(36) NOT NULL,
  Name NVARCHAR(255) NOT NULL,
  CONSTRAINT PK_Channel PRIMARY KEY (GUID),
  CONSTRAINT UQ_Channel_Name UNIQUE (Name)
);

CREATE TABLE tbl_Listener (
  GUID VARCHAR(36) NOT NULL,
  Name NVARCHAR(255) NOT NULL,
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
  AppName NVARCHAR(255) NOT NULL,
  AppId NVARCHAR(255) NOT NULL DEFAULT '',
  ComputerName NVARCHAR(255) NOT NULL,
  CONSTRAINT PK_Client PRIMARY KEY (GUID),
  CONSTRAINT UQ_Client UNIQUE (AppName, AppId, ComputerName)
);

CREATE TABLE tbl_Event (
  GUID VARCHAR(36) NOT NULL,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  SentTime DATETIME NOT NULL,
  DelayInterval INT NULL,
  Processed INT NOT NULL DEFAULT 0,
  LockTime DATETIME NULL,
  LockBy VARCHAR(36) NULL,
  Data NVARCHAR(MAX) NULL,
  -- Delivery limits (dead-letter listeners): how often a reader locked the
  -- row, and the listener it was moved away from when it was dead-lettered.
  DeliveryCount INT NOT NULL DEFAULT 0,
  DeadLetteredFrom VARCHAR(36) NULL,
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
  AccountID NVARCHAR(255) NOT NULL,
  CONSTRAINT PK_Owner PRIMARY KEY (ObjectGUID)
);

-- Delivery limits of listeners (dead-letter listeners): a listener with a
-- row whose MaxDeliveries is above 0 moves an event that was handed out that
-- often and comes back to the listener DeadLetterGUID instead. A listener
-- without a row has no limit. Kept apart from tbl_Listener so that a store
-- of an earlier version gets it as a new table.

CREATE TABLE tbl_DeadLetter (
  ListenerGUID VARCHAR(36) NOT NULL,
  MaxDeliveries INT NOT NULL DEFAULT 0,
  DeadLetterGUID VARCHAR(36) NULL,
  CONSTRAINT PK_DeadLetter PRIMARY KEY (ListenerGUID)
);
