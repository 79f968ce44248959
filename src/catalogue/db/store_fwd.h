// The catalogue store's interfaces by name, for headers that only hold or
// pass a store (a pointer, a reference, a shared_ptr) and call nothing on it
// inline: the .cpp that calls an operation includes the area's header
// (areas/*.h), or store.h for the whole Store.
#pragma once

namespace tavmo::db {

class Store;
class AccessStore;
class AppPluginsStore;
class AssistantStore;
class AuditStore;
class CatalogueFoldersStore;
class CollaborationStore;
class CredentialsStore;
class LifecycleStore;
class NodeMetaStore;
class NodesStore;
class NotificationsStore;
class PendingOpsStore;
class ReplicationStore;
class SessionsStore;
class SettingsStore;
class SharesStore;
class SignInProtectionStore;
class StoragePluginsStore;
class StoragesStore;
class SyncRunsStore;
class TenantsStore;
class TrashStore;
class UploadsStore;
class UsersStore;
class VersionsThumbnailsStore;

}  // namespace tavmo::db
