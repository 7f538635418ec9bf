import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import type { PlatformKind } from '@/bridge/platform'

// A window's label is its route path without the leading "/"; the path the window opens decides
// its view. Views load on first navigation to their route.
const commonRoutes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('@/views/LoginView.vue') },
  { path: '/tray', name: 'tray', component: () => import('@/views/TrayView.vue') },
  { path: '/checkupdate', name: 'checkupdate', component: () => import('@/views/CheckUpdateView.vue') },
]

const desktopRoutes: RouteRecordRaw[] = []

export function buildRoutes(platform: PlatformKind): RouteRecordRaw[] {
  return platform === 'desktop' ? [...commonRoutes, ...desktopRoutes] : [...commonRoutes]
}

export function createAppRouter(platform: PlatformKind) {
  const router = createRouter({ history: createWebHistory('/'), routes: buildRoutes(platform) })
  router.beforeEach(() => {
    if (platform === 'desktop') console.log('[守卫] 非移动端，直接放行')
    return true
  })
  return router
}
