/*
 * Forwards SQLite's page cache calls to the default implementation through gDefault, and answers a
 * truncation itself when no held page can reach the limit. installPageCache saves the default
 * table and registers the wrappers; create then pairs each default cache with a Cache record,
 * which the later calls get back as their handle. fetch and rekey raise the bound kept there, and
 * truncate tests and lowers it.
 */
#include "storage/page_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>

namespace mox::node::storage {
namespace {

sqlite3_pcache_methods2 gDefault{};

struct Cache {
  sqlite3_pcache* inner = nullptr;
  // No page but the parked one has a higher number.
  unsigned highest = 0;
  // A page moved above every other one, as a swap does for an instant; its move away again
  // brings the highest number back down.
  sqlite3_pcache_page* parked = nullptr;
  // Means something only while parked is set.
  unsigned parkedKey = 0;

  unsigned highestHeld() const { return parked ? std::max(highest, parkedKey) : highest; }
};

Cache* cacheOf(sqlite3_pcache* p) {
  return reinterpret_cast<Cache*>(p);
}

int init(void*) {
  return gDefault.xInit ? gDefault.xInit(gDefault.pArg) : SQLITE_OK;
}

void shutdown(void*) {
  if (gDefault.xShutdown) gDefault.xShutdown(gDefault.pArg);
}

sqlite3_pcache* create(int pageSize, int extraSize, int purgeable) {
  auto* cache = new (std::nothrow) Cache;
  if (!cache) return nullptr;
  cache->inner = gDefault.xCreate(pageSize, extraSize, purgeable);
  if (!cache->inner) {
    delete cache;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(cache);
}

void cachesize(sqlite3_pcache* p, int size) {
  gDefault.xCachesize(cacheOf(p)->inner, size);
}

int pagecount(sqlite3_pcache* p) {
  return gDefault.xPagecount(cacheOf(p)->inner);
}

sqlite3_pcache_page* fetch(sqlite3_pcache* p, unsigned key, int createFlag) {
  auto* cache = cacheOf(p);
  auto* page = gDefault.xFetch(cache->inner, key, createFlag);
  // A lookup that found or made no page must not raise the bound.
  if (page) cache->highest = std::max(cache->highest, key);
  return page;
}

void unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) {
  auto* cache = cacheOf(p);
  // Cleared before the page is given up, since its pointer may later stand for another page.
  if (discard && page == cache->parked) cache->parked = nullptr;
  gDefault.xUnpin(cache->inner, page, discard);
}

void rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned oldKey, unsigned newKey) {
  auto* cache = cacheOf(p);
  if (page == cache->parked) cache->parked = nullptr;
  // With highest 50, a move from 12 to 900 parks the page and leaves 50; its move on to 20 unparks
  // it, and the bound is 50 again. A second page moved above while one is parked raises highest
  // instead.
  if (!cache->parked && newKey > cache->highest) {
    cache->parked = page;
    cache->parkedKey = newKey;
  } else {
    cache->highest = std::max(cache->highest, newKey);
  }
  gDefault.xRekey(cache->inner, page, oldKey, newKey);
}

void truncate(sqlite3_pcache* p, unsigned limit) {
  auto* cache = cacheOf(p);
  if (limit > cache->highestHeld()) return;  // nothing to drop
  gDefault.xTruncate(cache->inner, limit);
  // Highest 9 and limit 6 leave 5. Limit 0 keeps the old bound, which may be too high but never
  // too low.
  if (limit > 0) cache->highest = std::min(cache->highest, limit - 1);
  if (cache->parked && cache->parkedKey >= limit) cache->parked = nullptr;
}

void destroy(sqlite3_pcache* p) {
  auto* cache = cacheOf(p);
  gDefault.xDestroy(cache->inner);
  delete cache;
}

void shrink(sqlite3_pcache* p) {
  gDefault.xShrink(cacheOf(p)->inner);
}

}  // namespace

bool installPageCache() {
  // Runs once: fetching the table again after installing would put the wrappers into gDefault, and
  // they would call themselves.
  static const bool installed = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &gDefault) != SQLITE_OK) return false;
    sqlite3_pcache_methods2 wrapped = gDefault;
    wrapped.pArg = nullptr;
    wrapped.xInit = init;
    wrapped.xShutdown = shutdown;
    wrapped.xCreate = create;
    wrapped.xCachesize = cachesize;
    wrapped.xPagecount = pagecount;
    wrapped.xFetch = fetch;
    wrapped.xUnpin = unpin;
    wrapped.xRekey = rekey;
    wrapped.xTruncate = truncate;
    wrapped.xDestroy = destroy;
    wrapped.xShrink = shrink;
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &wrapped) == SQLITE_OK;
  }();
  return installed;
}

}  // namespace mox::node::storage
