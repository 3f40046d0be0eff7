// TSerializable: the base of every record, list and serializer, and the
// class references through which readers create records by class.
//
// Every record that crosses the wire writes its fields to, and reads them
// from, an abstract serializer (rpc/serializer.h) and a JSON object
// (rpc/json_value.h). A record is a class derived from TSerializable that
//   - declares its class reference with QORO_SERIALIZABLE (below),
//   - creates the sub-records and lists it owns in AutoInitialize and frees
//     them in AutoFinalize (or simply holds them in TOwned members),
//   - names its fields once, in VisitFields (rpc/record_fields.h): the
//     base Serialize / DeSerialize / SerializeJSON / DeSerializeJSON walk
//     that list, and CopyFields copies along it. A class whose wire form is
//     not a plain field list (serializers, lists) overrides the four instead.
//
// Example:
//
//   class TTag : public TSerializable {
//     QORO_SERIALIZABLE(TTag, TSerializable)
//     std::string Name;
//     std::int32_t Weight = NilInteger;
//     void VisitFields(TFieldVisitor& v) override {
//       TSerializable::VisitFields(v);
//       v.String("Name", Name);
//       v.Integer("Weight", Weight);
//     }
//   };
//
//   TOwned<TTag> tag = New<TTag>();                       // runs AutoInitialize
//   TOwned<TSerializable> any = TTag::StaticClass().Create();  // by class
//
// Life cycle. Construction ends with AutoInitialize and destruction begins
// with AutoFinalize. C++ does not dispatch virtual calls to derived classes
// from constructors and destructors, so both hooks are run by the creation
// and destruction path instead:
//   - New<T>(args...) constructs the object and then calls AutoInitialize;
//     TSerializableClass::Create() does the same through the class's factory;
//   - TOwned<T> (a unique_ptr with TSerializableDeleter) calls AutoFinalize,
//     then the OnDestroy notification, then deletes the object.
// TSerializable's operator new and delete are protected so that a record
// cannot be heap-allocated past these two (std::make_unique<TTag>() does not
// compile). A serializable object placed on the stack or held by value gets
// neither hook; that is fine for objects that do not override them (most
// serializers), and wrong for records that do.
//
// Thread-safety: class references are immutable once created and may be used
// from any thread. A single object is not synchronized.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace qoro {

class TSerializable;
class TSerializer;
class TJSONObject;
class TFieldVisitor;

// Frees a serializable object the way the system destroys objects:
// AutoFinalize, then the OnDestroy notification, then the destructors.
// AutoFinalize and OnDestroy handlers must not throw.
struct TSerializableDeleter {
  void operator()(TSerializable* object) const noexcept;
};

// The one owner of a serializable object. Converts to TOwned<Base>.
template <class T>
using TOwned = std::unique_ptr<T, TSerializableDeleter>;

// A class reference: the name of a serializable class, its parent's class
// reference and a factory for instances. Obtained with T::StaticClass() or
// object.ClassType(); compared by address (one object per class).
class TSerializableClass {
 public:
  using TFactory = TOwned<TSerializable> (*)();

  TSerializableClass(std::string name, const TSerializableClass* parent, TFactory factory)
      : name_(std::move(name)), parent_(parent), factory_(factory) {}
  TSerializableClass(const TSerializableClass&) = delete;
  TSerializableClass& operator=(const TSerializableClass&) = delete;

  // The class name as the system shows it ("TTag", "_TQueueMessageList").
  const std::string& ClassName() const { return name_; }
  // The parent class reference; nullptr for TSerializable.
  const TSerializableClass* ClassParent() const { return parent_; }
  // True when this class is `base` or derives from it.
  bool InheritsFrom(const TSerializableClass& base) const;
  // False for abstract classes and classes without a public default
  // constructor.
  bool CanCreate() const { return factory_ != nullptr; }
  // A new instance of this class, default-constructed and AutoInitialized.
  // Raises Exception "Cannot create an instance of <name>" when CanCreate()
  // is false; whatever the constructor or AutoInitialize raises propagates.
  TOwned<TSerializable> Create() const;

 private:
  std::string name_;
  const TSerializableClass* parent_;
  TFactory factory_;
};

// The base of every record, list and serializer.
class TSerializable {
 public:
  // Called with the object when it is destroyed through TOwned, after
  // AutoFinalize and before its memory is released.
  using TDestroyNotify = std::function<void(TSerializable&)>;

  TSerializable() = default;
  TSerializable(const TSerializable&) = delete;
  TSerializable& operator=(const TSerializable&) = delete;
  virtual ~TSerializable() = default;

  static const TSerializableClass& StaticClass();
  // The class reference of the object's actual class.
  virtual const TSerializableClass& ClassType() const { return StaticClass(); }
  const std::string& ClassName() const { return ClassType().ClassName(); }

  // Construction hook, run by New<T> / TSerializableClass::Create after the
  // constructors. Records create owned sub-records and lists and set default
  // field values here. Overrides call the inherited operation first.
  virtual void AutoInitialize() {}
  // Destruction hook, run by TSerializableDeleter before the destructors.
  // Records free what they created in AutoInitialize. Must not throw.
  virtual void AutoFinalize() {}
  // Hands the record's wire fields to `visitor`, in wire order, each once
  // (rpc/record_fields.h). Overrides call the inherited operation first. The
  // base has no fields.
  virtual void VisitFields(TFieldVisitor& visitor);
  // Write / read the object's fields by name. The base walks VisitFields
  // (rpc/record_fields.h), so a record that lists its fields there overrides
  // none of these four.
  virtual void Serialize(TSerializer& serializer);
  virtual void DeSerialize(TSerializer& serializer);
  // The JSON form: add the fields to `object` / read them from it.
  virtual void SerializeJSON(TJSONObject& object);
  virtual void DeSerializeJSON(const TJSONObject& object);
  // "XML" followed by the class name.
  virtual std::string TagName() const { return "XML" + ClassName(); }

  // Property OnDestroy (an empty function when none is set).
  const TDestroyNotify& OnDestroy() const;
  void SetOnDestroy(TDestroyNotify notify);

 protected:
  // Heap allocation only through New<T> and the class factories, so that the
  // life-cycle hooks always run (see the file comment).
  static void* operator new(std::size_t size) { return ::operator new(size); }
  static void operator delete(void* p) noexcept { ::operator delete(p); }

 private:
  template <class T, class... A>
  friend TOwned<T> New(A&&... args);
  friend struct TSerializableDeleter;

  // Held through a pointer: almost no object has a notification, and every
  // element of a parsed document is a TSerializable, so the slot costs one
  // word instead of a whole std::function.
  std::unique_ptr<TDestroyNotify> FOnDestroy;
};

// Creates a T (constructed with `args`) and runs its AutoInitialize. When
// AutoInitialize raises, the object is deleted (without AutoFinalize) and the
// exception propagates.
template <class T, class... A>
TOwned<T> New(A&&... args) {
  static_assert(std::is_base_of_v<TSerializable, T>, "New<T> makes serializable objects");
  T* object = new T(std::forward<A>(args)...);
  try {
    object->AutoInitialize();
  } catch (...) {
    delete object;
    throw;
  }
  return TOwned<T>(object);
}

// Moves ownership to a TOwned of a derived class. Raises EInvalidCast
// ("Invalid class typecast: <class> is not <T>") when the object is not a T;
// the object is then freed. nullptr stays nullptr.
[[noreturn]] void RaiseInvalidOwnedCast(const TSerializable& object,
                                        const TSerializableClass& target);
template <class T>
TOwned<T> OwnedCast(TOwned<TSerializable> object) {
  if (!object)
    return nullptr;
  if (T* cast = dynamic_cast<T*>(object.get())) {
    object.release();
    return TOwned<T>(cast);
  }
  RaiseInvalidOwnedCast(*object, T::StaticClass());
}

namespace serializable_detail {
template <class T>
TOwned<TSerializable> CreateInstance() {
  return New<T>();
}
template <class T>
constexpr TSerializableClass::TFactory FactoryOf() {
  if constexpr (std::is_abstract_v<T> || !std::is_default_constructible_v<T>) {
    return nullptr;
  } else {
    return &CreateInstance<T>;
  }
}
}  // namespace serializable_detail

}  // namespace qoro

// Declares the class reference of a serializable class. Put it first in the
// class body; it leaves the access at public:
//
//   class TTag : public TSerializable {
//     QORO_SERIALIZABLE(TTag, TSerializable)
//     ...
//   };
//
// QORO_SERIALIZABLE_NAMED gives the class a shown name different from its
// C++ name, for names C++ reserves:
//   QORO_SERIALIZABLE_NAMED(TQueueMessageList, ..., "_TQueueMessageList")
// The class can be created by class (TSerializableClass::Create) when it is
// not abstract and has a public default constructor.
#define QORO_SERIALIZABLE_NAMED(Class, Base, Name)                                                \
 public:                                                                                          \
  static const ::qoro::TSerializableClass& StaticClass() {                                        \
    static const ::qoro::TSerializableClass cls(Name, &Base::StaticClass(),                       \
                                                ::qoro::serializable_detail::FactoryOf<Class>()); \
    return cls;                                                                                   \
  }                                                                                               \
  const ::qoro::TSerializableClass& ClassType() const override {                                  \
    return StaticClass();                                                                         \
  }                                                                                               \
                                                                                                  \
 public:

#define QORO_SERIALIZABLE(Class, Base) QORO_SERIALIZABLE_NAMED(Class, Base, #Class)
