/*
 * Names each message field to a visitor in one fixed order, base class first.
 */
#include "service/queue_message.h"

#include "rpc/record_fields.h"

namespace qoro {

void TQueueMessage::VisitFields(TFieldVisitor& v) {
  TSerializable::VisitFields(v);
  v.String("ID", ID);
  v.String("QueueID", QueueID);
  v.String("Channel", Channel);
  v.String("ChannelID", ChannelID);
  v.String("Content", Content);
  v.DateTime("SentTime", SentTime);
  v.Integer("DelayTime", DelayTime);
  // A filling or describing visitor must see the field even while it is unset.
  if (DeliveryCount != NilInteger || v.FillsRecord() || v.DescribesEveryField())
    v.Integer("DeliveryCount", DeliveryCount);
}

}  // namespace qoro
