// The catalogue store: the one interface through which every subsystem reads
// and writes the relational catalogue.
//
// The operations are declared once, in store_ops.def, and grouped into one
// abstract interface per area (StoragesStore, NodesStore, ...), each in a
// header of its own (areas/*.h, conventions in store_area.h); Store joins
// them all. Each operation's behaviour belongs to the implementation of its
// area. This header is for the code that makes or wraps a whole store and
// for the few callers that reach across many areas; a consumer of a few
// areas includes their headers and takes their interfaces.
#pragma once

#include <span>
#include <string_view>

#include "catalogue/db/areas/access.h"
#include "catalogue/db/areas/app_plugins.h"
#include "catalogue/db/areas/assistant.h"
#include "catalogue/db/areas/audit.h"
#include "catalogue/db/areas/catalogue_folders.h"
#include "catalogue/db/areas/collaboration.h"
#include "catalogue/db/areas/credentials.h"
#include "catalogue/db/areas/lifecycle.h"
#include "catalogue/db/areas/node_meta.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/db/areas/notifications.h"
#include "catalogue/db/areas/pending_ops.h"
#include "catalogue/db/areas/replication.h"
#include "catalogue/db/areas/sessions.h"
#include "catalogue/db/areas/settings.h"
#include "catalogue/db/areas/shares.h"
#include "catalogue/db/areas/sign_in_protection.h"
#include "catalogue/db/areas/storage_plugins.h"
#include "catalogue/db/areas/storages.h"
#include "catalogue/db/areas/sync_runs.h"
#include "catalogue/db/areas/tenants.h"
#include "catalogue/db/areas/trash.h"
#include "catalogue/db/areas/uploads.h"
#include "catalogue/db/areas/users.h"
#include "catalogue/db/areas/versions_thumbnails.h"

namespace tavmo::db {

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
