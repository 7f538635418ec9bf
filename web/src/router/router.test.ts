import { describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter, type RouteRecordRaw } from 'vue-router'
import { buildRoutes } from '.'

function names(routes: RouteRecordRaw[]): string[] {
  return routes.flatMap((r) => [String(r.name), ...names(r.children ?? [])])
}

describe('route table', () => {
  it('holds the 13 common routes first, then the 32 desktop routes', () => {
    const all = names(buildRoutes('desktop'))
    expect(all).toHaveLength(45)
    expect(new Set(all).size).toBe(45)
    expect(all.slice(0, 13)).toEqual([
      'login', 'register', 'forgetPassword', 'qrCode', 'network', 'tray', 'update', 'checkupdate',
      'imageViewer', 'videoViewer', 'modal-serviceAgreement', 'modal-privacyAgreement', 'modal-remoteLogin',
    ])
    expect(names(buildRoutes('mobile'))).toHaveLength(13)
  })

  it.each([
    ['/announList/7/0', 'announList', { roomId: '7', type: '0' }],
    ['/dynamic/42', 'dynamicDetailWithId', { id: '42' }],
    ['/message', 'message', {}],
    ['/general', 'general', {}],
    ['/multiMsg?key=multiMsg123', 'multiMsg', {}],
    ['/chat-history?roomId=1', 'chat-history', {}],
  ])('%s resolves to %s', (path, name, params) => {
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const router = createRouter({ history: createMemoryHistory(), routes: buildRoutes('desktop') })
    const resolved = router.resolve(path)
    expect(resolved.name).toBe(name)
    expect(resolved.params).toEqual(params)
  })

  it('child routes keep their parent frame', () => {
    const router = createRouter({ history: createMemoryHistory(), routes: buildRoutes('desktop') })
    expect(router.resolve('/message').matched.map((m) => m.name)).toEqual(['home', 'message'])
    expect(router.resolve('/welcome').matched.map((m) => m.name)).toEqual(['robot', 'welcome'])
    expect(router.resolve('/shortcut').matched.map((m) => m.name)).toEqual(['settings', 'shortcut'])
    expect(router.resolve('/nowhere').matched).toEqual([])
  })
})
