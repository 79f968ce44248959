// The catalogue store: the one interface through which every subsystem reads
// and writes the relational catalogue.
//
// The operations are declared once, in store_ops.def, and grouped into one
// abstract interface per area (StoragesStore, NodesStore, ...); Store joins
// them all. Every operation but Close takes the request context first and
// returns base::Result: found-flag reads yield std::optional, conditional
// writes yield whether a row changed, paged listings a Page, batch reads a
// map. An operation that finds no row it needs fails with ErrNotFound
// (not_found.h). Each operation's behaviour belongs to the implementation of
// its area.
// Implementations must be safe for concurrent use; operations called inside
// WithTx join its transaction.
#pragma once

#include <span>
#include <string_view>

#include "catalogue/db/not_found.h"
#include "catalogue/db/store_ops.h"
#include "catalogue/db/store_types.h"

namespace tavmo::db {

#define STORE_AREA_BEGIN(area) \
  class area##Store {          \
   public:                     \
    virtual ~area##Store() = default;
#define STORE_AREA_END(area) \
  }                          \
  ;
#define STORE_OP(area, name, R, params) \
  virtual base::Result<R> name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) = 0;
#define STORE_OP_NOCTX(area, name, R, params) virtual base::Result<R> name() = 0;
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN

class Store : public LifecycleStore,
              public StoragesStore,
              public NodesStore,
              public TrashStore,
              public CatalogueFoldersStore,
              public VersionsThumbnailsStore,
              public SyncRunsStore,
              public ReplicationStore,
              public UsersStore,
              public SessionsStore,
              public CredentialsStore,
              public TenantsStore,
              public AccessStore,
              public SignInProtectionStore,
              public SharesStore,
              public UploadsStore,
              public PendingOpsStore,
              public NodeMetaStore,
              public NotificationsStore,
              public SettingsStore,
              public AuditStore,
              public StoragePluginsStore,
              public AppPluginsStore,
              public CollaborationStore,
              public AssistantStore {
 public:
  ~Store() override = default;
};

// One operation of the interface, as declared.
struct StoreOperation {
  std::string_view Area;
  std::string_view Name;
};

// Every operation of Store, in declaration order (by area, then name).
std::span<const StoreOperation> StoreOperations();

}  // namespace tavmo::db
