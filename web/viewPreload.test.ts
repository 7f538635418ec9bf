import { readFileSync } from 'node:fs'
import { fileURLToPath, URL } from 'node:url'
import { describe, expect, it } from 'vitest'
import { routeViews } from './viewPreload.ts'

describe('route views read from the route table', () => {
  it.each([
    ['one line', `{ path: '/login', name: 'login', component: () => import('@/views/login/LoginView.vue') }`, [['/login', 'views/login/LoginView.vue']]],
    [
      'spread over lines',
      `{\n  path: '/modal-remoteLogin',\n  name: 'modal-remoteLogin',\n  component: () => import('@/views/RemoteLoginView.vue'),\n}`,
      [['/modal-remoteLogin', 'views/RemoteLoginView.vue']],
    ],
    [
      'a parent and its children',
      `{ path: '/home', component: () => import('@/views/home/HomeView.vue'), children: [{ path: '/message', component: () => import('@/views/home/MessageView.vue') }] }`,
      [['/home', 'views/home/HomeView.vue'], ['/message', 'views/home/MessageView.vue']],
    ],
    ['a shared loader is left out', `{ path: '/register', name: 'register', component: placeholder, meta: { placeholder: 'register' } }`, []],
  ])('%s', (_, source, expected) => {
    expect([...routeViews(source)]).toEqual(expected)
  })

  it('finds the view of every window that loads at start', () => {
    const source = readFileSync(fileURLToPath(new URL('./src/router/index.ts', import.meta.url)), 'utf8')
    const views = routeViews(source)
    expect(views.get('/login')).toBe('views/login/LoginView.vue')
    expect(views.get('/tray')).toBe('views/TrayView.vue')
    expect(views.get('/checkupdate')).toBe('views/CheckUpdateView.vue')
    expect(views.get('/home')).toBe('views/home/HomeView.vue')
  })
})
