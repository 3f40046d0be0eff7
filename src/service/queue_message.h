// TQueueMessage: one event as handed to a reader, and its typed list
// _TQueueMessageList.
//
// ReadEvents (queue_manager.h) fills one per event row: the row's GUID, the
// listener (queue) it belongs to, the channel's name and GUID, the payload,
// the time it was sent (in the database clock of the dialect) and its delay
// in seconds.
//
// Wire forms. Serialized in this order: string "ID", string "QueueID",
// string "Channel", string "ChannelID", string "Content", date-time
// "SentTime", integer "DelayTime"; read back with the same names in the same
// order. Then, only when it is set (not NilInteger, the default), integer
// "DeliveryCount": how often the event was handed out, which ReadEvents
// gives only to a call that asks for it (WithDeliveryCount), so that an
// answer to any other call is what it always was. The service description
// (WSDL) always declares it, as an element that may be absent. JSON: an object with the members in
// that order, "SentTime" as the wire date-time text and "DelayTime" as a number; read back member
// by name.
//
// Not synchronized; a message belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/serializable.h"
#include "rpc/serializer.h"
#include "rpc/typed_list.h"
#include "runtime/date_time.h"

namespace qoro {

class TQueueMessage : public TSerializable {
  QORO_SERIALIZABLE(TQueueMessage, TSerializable)

  std::string ID;
  std::string QueueID;
  std::string Channel;
  std::string ChannelID;
  std::string Content;
  TDateTime SentTime = 0;
  std::int32_t DelayTime = 0;
  // NilInteger: not shown.
  std::int32_t DeliveryCount = NilInteger;

  void VisitFields(TFieldVisitor& v) override;
};

QORO_OBJECT_LIST(TQueueMessageList, TQueueMessage, "_TQueueMessageList");

}  // namespace qoro
