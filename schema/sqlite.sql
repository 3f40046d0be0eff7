-- Event store of Qoro on SQLite.
-- Times are UTC texts 'YYYY-MM-DD HH:MM:SS.SSS', which compare correctly as
-- text. tbl_Event keeps its rowid: the clean-up statements cap their batches
-- through it. The relay names the columns it inserts; columns added later come last, where
-- an upgrade of an older store adds them.

CREATE TABLE IF NOT EXISTS tbl_Channel (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  Name VARCHAR(255) NOT NULL,
  CONSTRAINT UQ_Channel_Name UNIQUE (Name)
);

CREATE TABLE IF NOT EXISTS tbl_Listener (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  Name VARCHAR(255) NOT NULL,
  CONSTRAINT UQ_Listener_Name UNIQUE (Name)
);

CREATE TABLE IF NOT EXISTS tbl_Subscription (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  CONSTRAINT UQ_Subscription UNIQUE (ChannelGUID, ListenerGUID)
);

CREATE TABLE IF NOT EXISTS tbl_Client (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  AppName VARCHAR(255) NOT NULL,
  AppId VARCHAR(255),
  ComputerName VARCHAR(255) NOT NULL,
  CONSTRAINT UQ_Client UNIQUE (AppName, AppId, ComputerName)
);

CREATE TABLE IF NOT EXISTS tbl_Event (
  GUID VARCHAR(36) NOT NULL PRIMARY KEY,
  ChannelGUID VARCHAR(36) NOT NULL,
  ListenerGUID VARCHAR(36) NOT NULL,
  SentTime TIMESTAMP NOT NULL,
  DelayInterval INTEGER,
  Processed INTEGER NOT NULL DEFAULT 0,
  LockTime TIMESTAMP,
  LockBy VARCHAR(36),
  Data TEXT,
  -- Delivery limits (dead-letter listeners): how often a reader locked the
  -- row, and the listener it was moved away from when it was dead-lettered.
  DeliveryCount INTEGER NOT NULL DEFAULT 0,
  DeadLetteredFrom VARCHAR(36)
);

-- Partial indexes: each holds only the rows its statements look for, so the
-- index the readers and the relay search (pending rows) stays as small as
-- the backlog, however many processed rows wait for the purge, and a row
-- enters the purge's index only once it is processed. The statements name
-- "Processed = 0" / "Processed = 1" literally, which lets SQLite use them.
-- Pending rows of a listener by holder, oldest first (statements 10, 11, 12,
-- 16, 17). The lock time-out (statement 14) walks it too: it holds every
-- pending row, and an index of its own would change with each lock and mark.
CREATE INDEX IF NOT EXISTS IX_Event_Pending ON tbl_Event (ListenerGUID, LockBy, SentTime)
  WHERE Processed = 0;
-- Processed rows by age (statement 15); Processed is in the key so that the
-- purge reads the index alone.
CREATE INDEX IF NOT EXISTS IX_Event_Done ON tbl_Event (Processed, SentTime) WHERE Processed = 1;

-- Owners of channels and listeners, used only when accounts are isolated
-- (LocalKeepra.ini, [AccessControl] IsolateAccounts=1): the organisation
-- account of the session that registered each one. ObjectGUID is the GUID of
-- a channel or a listener; one without a row has no owner.

CREATE TABLE IF NOT EXISTS tbl_Owner (
  ObjectGUID VARCHAR(36) NOT NULL PRIMARY KEY,
  AccountID VARCHAR(255) NOT NULL
);

-- Delivery limits of listeners (dead-letter listeners): a listener with a
-- row whose MaxDeliveries is above 0 moves an event that was handed out that
-- often and comes back to the listener DeadLetterGUID instead. A listener
-- without a row has no limit. Kept apart from tbl_Listener so that a store
-- of an earlier version gets it as a new table.

CREATE TABLE IF NOT EXISTS tbl_DeadLetter (
  ListenerGUID VARCHAR(36) NOT NULL PRIMARY KEY,
  MaxDeliveries INTEGER NOT NULL DEFAULT 0,
  DeadLetterGUID VARCHAR(36)
);
