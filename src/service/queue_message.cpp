#include "service/queue_message.h"

#include "rpc/json_record.h"
#include "rpc/json_value.h"
#include "rpc/serializer.h"

namespace qoro {

void TQueueMessage::Serialize(TSerializer& serializer) {
  TSerializable::Serialize(serializer);
  serializer.WriteString("ID", ID);
  serializer.WriteString("QueueID", QueueID);
  serializer.WriteString("Channel", Channel);
  serializer.WriteString("ChannelID", ChannelID);
  serializer.WriteString("Content", Content);
  serializer.WriteDateTime("SentTime", SentTime);
  serializer.WriteInteger("DelayTime", DelayTime);
}

void TQueueMessage::DeSerialize(TSerializer& serializer) {
  TSerializable::DeSerialize(serializer);
  serializer.ReadString("ID", ID);
  serializer.ReadString("QueueID", QueueID);
  serializer.ReadString("Channel", Channel);
  serializer.ReadString("ChannelID", ChannelID);
  serializer.ReadString("Content", Content);
  serializer.ReadDateTime("SentTime", SentTime);
  serializer.ReadInteger("DelayTime", DelayTime);
}

void TQueueMessage::SerializeJSON(TJSONObject& object) {
  TSerializable::SerializeJSON(object);
  object.Add("ID", ID);
  object.Add("QueueID", QueueID);
  object.Add("Channel", Channel);
  object.Add("ChannelID", ChannelID);
  object.Add("Content", Content);
  object.Add("SentTime", DateTimeToJSONString(SentTime));
  object.Add("DelayTime", DelayTime);
}

void TQueueMessage::DeSerializeJSON(const TJSONObject& object) {
  TSerializable::DeSerializeJSON(object);
  ID = JSONObjectToString(object.Field("ID"));
  QueueID = JSONObjectToString(object.Field("QueueID"));
  Channel = JSONObjectToString(object.Field("Channel"));
  ChannelID = JSONObjectToString(object.Field("ChannelID"));
  Content = JSONObjectToString(object.Field("Content"));
  SentTime = JSONObjectToDateTime(object.Field("SentTime"));
  DelayTime = JSONObjectToInteger(object.Field("DelayTime"));
}

}  // namespace qoro
