import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import type { PlatformKind } from '@/bridge/platform'

declare module 'vue-router' {
  interface RouteMeta {
    /** Message key (under "placeholder.") of what a view still to be built will hold. */
    placeholder?: string
    /** How the view shows its window: at once (default), after 200 ms with focus, or itself. */
    show?: 'mount' | 'delayed' | 'view'
  }
}

// A window's label is its route path without the leading "/"; the path the window opens decides
// its view. Every view loads on first navigation to its route, so a window carries only its own.
const commonRoutes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: () => import('@/views/login/LoginView.vue'), meta: { show: 'view' } },
  { path: '/register', name: 'register', component: () => import('@/views/social/RegisterView.vue') },
  { path: '/forgetPassword', name: 'forgetPassword', component: () => import('@/views/social/ForgetPasswordView.vue') },
  { path: '/qrCode', name: 'qrCode', component: () => import('@/views/login/QrCodeView.vue'), meta: { show: 'view' } },
  { path: '/network', name: 'network', component: () => import('@/views/login/NetworkView.vue'), meta: { show: 'view' } },
  { path: '/tray', name: 'tray', component: () => import('@/views/TrayView.vue'), meta: { show: 'view' } },
  { path: '/update', name: 'update', component: () => import('@/views/UpdateView.vue'), meta: { show: 'view' } },
  { path: '/checkupdate', name: 'checkupdate', component: () => import('@/views/CheckUpdateView.vue'), meta: { show: 'view' } },
  { path: '/imageViewer', name: 'imageViewer', component: () => import('@/views/viewers/ImageViewerView.vue'), meta: { show: 'view' } },
  { path: '/videoViewer', name: 'videoViewer', component: () => import('@/views/viewers/VideoViewerView.vue'), meta: { show: 'view' } },
  { path: '/modal-serviceAgreement', name: 'modal-serviceAgreement', component: () => import('@/views/social/AgreementView.vue') },
  { path: '/modal-privacyAgreement', name: 'modal-privacyAgreement', component: () => import('@/views/social/AgreementView.vue') },
  {
    path: '/modal-remoteLogin',
    name: 'modal-remoteLogin',
    component: () => import('@/views/RemoteLoginView.vue'),
    meta: { show: 'view' },
  },
]

const desktopRoutes: RouteRecordRaw[] = [
  {
    path: '/home',
    name: 'home',
    component: () => import('@/views/home/HomeView.vue'),
    meta: { show: 'view' },
    children: [
      { path: '/message', name: 'message', component: () => import('@/views/home/MessageView.vue') },
      { path: '/friendsList', name: 'friendsList', component: () => import('@/views/home/FriendsListView.vue') },
      { path: '/searchDetails', name: 'searchDetails', component: () => import('@/views/home/SearchDetailsView.vue') },
    ],
  },
  {
    path: '/robot',
    name: 'robot',
    component: () => import('@/views/robot/RobotWindow.vue'),
    children: [
      { path: '/welcome', name: 'welcome', component: () => import('@/views/robot/WelcomeView.vue') },
      { path: '/chat', name: 'chat', component: () => import('@/views/robot/ChatView.vue') },
      { path: '/chatSettings', name: 'chatSettings', component: () => import('@/views/robot/ChatSettingsView.vue') },
      {
        path: '/imageGeneration',
        name: 'imageGeneration',
        component: () => import('@/views/robot/GenerationView.vue'),
        props: { kinds: ['image'] },
      },
      {
        path: '/videoGeneration',
        name: 'videoGeneration',
        component: () => import('@/views/robot/GenerationView.vue'),
        props: { kinds: ['video', 'audio'] },
      },
    ],
  },
  { path: '/mail', name: 'mail', component: () => import('@/views/MailView.vue') },
  { path: '/fileManager', name: 'fileManager', component: () => import('@/views/fileManager/FileManagerView.vue') },
  { path: '/dynamic', name: 'dynamic', component: () => import('@/views/dynamic/DynamicView.vue') },
  { path: '/dynamic/:id', name: 'dynamicDetailWithId', component: () => import('@/views/dynamic/DynamicView.vue') },
  { path: '/onlineStatus', name: 'onlineStatus', component: () => import('@/views/social/OnlineStatusView.vue') },
  { path: '/about', name: 'about', component: () => import('@/views/AboutView.vue') },
  { path: '/modal-invite', name: 'modal-invite', component: () => import('@/views/social/InviteView.vue'), meta: { show: 'view' } },
  {
    path: '/settings',
    name: 'settings',
    component: () => import('@/views/settings/SettingsView.vue'),
    children: [
      { path: '/general', name: 'general', component: () => import('@/views/settings/GeneralSettingsView.vue') },
      { path: '/loginSetting', name: 'loginSetting', component: () => import('@/views/settings/LoginSettingView.vue') },
      { path: '/notification', name: 'notification', component: () => import('@/views/settings/NotificationSettingView.vue') },
      { path: '/versatile', name: 'versatile', component: () => import('@/views/settings/VersatileSettingsView.vue') },
      { path: '/manageStore', name: 'manageStore', component: () => import('@/views/settings/ManageStoreView.vue') },
      { path: '/shortcut', name: 'shortcut', component: () => import('@/views/settings/ShortcutSettingView.vue') },
    ],
  },
  {
    path: '/announList/:roomId/:type',
    name: 'announList',
    component: () => import('@/views/social/AnnouncementView.vue'),
    meta: { show: 'delayed' },
  },
  { path: '/previewFile', name: 'previewFile', component: () => import('@/views/viewers/PreviewFileView.vue'), meta: { show: 'view' } },
  { path: '/chat-history', name: 'chat-history', component: () => import('@/views/chatHistory/ChatHistoryView.vue') },
  { path: '/rtcCall', name: 'rtcCall', component: () => import('@/views/rtc/RtcCallView.vue') },
  { path: '/multiMsg', name: 'multiMsg', component: () => import('@/views/multiMsg/MultiMsgView.vue') },
  { path: '/searchFriend', name: 'searchFriend', component: () => import('@/views/social/SearchFriendView.vue') },
  { path: '/addFriendVerify', name: 'addFriendVerify', component: () => import('@/views/social/AddFriendVerifyView.vue') },
  { path: '/addGroupVerify', name: 'addGroupVerify', component: () => import('@/views/social/AddGroupVerifyView.vue') },
]

export function buildRoutes(platform: PlatformKind): RouteRecordRaw[] {
  return platform === 'desktop' ? [...commonRoutes, ...desktopRoutes] : [...commonRoutes]
}

/**
 * Starts loading the view of a window's own route (its path) before the router's first
 * navigation asks for it, so the chunks arrive while the rest of start-up runs.
 */
export function preloadView(path: string): void {
  const component = [...commonRoutes, ...desktopRoutes].find((route) => route.path === path)?.component
  // A failed load shows when the router navigates there.
  if (typeof component === 'function') void (component as () => Promise<unknown>)().catch(() => undefined)
}

export function createAppRouter(platform: PlatformKind) {
  const router = createRouter({ history: createWebHistory('/'), routes: buildRoutes(platform) })
  router.beforeEach(() => {
    if (platform === 'desktop') console.log('[守卫] 非移动端，直接放行')
    return true
  })
  return router
}
