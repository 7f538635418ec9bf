import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '@/bridge/testing/fakeBridge'
import { installUpdate, progressPercent } from './install'

describe('download percentage', () => {
  const cases: [number, number, number | null][] = [
    [123456, 1000000, 12.3],
    [5, 100, 5],
    [1, 3, 33.3],
    [1000, 1000, 100],
    [0, 1000, 0],
    [1, 1e12, 0],
    [500, 0, null],
  ]
  it.each(cases)('%d of %d bytes shows %s', (done, total, percent) => {
    expect(progressPercent(done, total)).toBe(percent)
  })
})

describe('installing an update', () => {
  let bridge: FakeBridge
  beforeEach(() => {
    bridge = new FakeBridge('update').install()
    bridge
      .on('is_app_state_ready', () => true)
      .on('plugin:updater|check', () => ({ rid: 3, currentVersion: '3.0.9', version: '3.1.0', date: null, body: '* feat: a' }))
      .on('plugin:resources|close', () => null)
      .on('plugin:process|restart', () => null)
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    FakeBridge.uninstall()
    vi.restoreAllMocks()
  })

  function download(events: unknown[]) {
    bridge.on('plugin:updater|download_and_install', (args) => {
      const send = bridge.channelSender(args.onEvent)
      events.forEach(send)
      return null
    })
  }

  it('follows the download and restarts into the new version', async () => {
    download([
      { event: 'Started', data: { contentLength: 400 } },
      { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Progress', data: { chunkLength: 300 } },
      { event: 'Finished' },
    ])
    const percents: (number | null)[] = []
    const versions: string[] = []
    expect(await installUpdate({ found: (u) => versions.push(u.version), percent: (p) => percents.push(p) })).toBeNull()
    expect(bridge.callsOf('plugin:updater|check')[0]!.args).toEqual({})
    expect(bridge.callsOf('plugin:updater|download_and_install')[0]!.args.rid).toBe(3)
    expect(versions).toEqual(['3.1.0'])
    expect(percents).toEqual([0, 25, 100])
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(1)
  })

  it('completes a download without a length, showing no percentage', async () => {
    download([{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 10 } }, { event: 'Finished' }])
    const percents: (number | null)[] = []
    expect(await installUpdate({ percent: (p) => percents.push(p) })).toBeNull()
    expect(percents).toEqual([null, null])
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(1)
  })

  it('stops at the failing step and never restarts after a failed download', async () => {
    bridge.on('plugin:updater|download_and_install', () => {
      throw "the update's signature is not valid"
    })
    expect(await installUpdate()).toEqual({ step: 'download', reason: "the update's signature is not valid" })
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0)

    bridge.on('plugin:updater|check', () => null)
    expect(await installUpdate()).toEqual({ step: 'none' })

    bridge.on('plugin:updater|check', () => {
      throw 'offline'
    })
    expect(await installUpdate()).toEqual({ step: 'check', reason: 'offline' })
  })

  it('reports a failed restart after the install', async () => {
    download([{ event: 'Finished' }])
    bridge.on('plugin:process|restart', () => {
      throw 'cannot restart'
    })
    expect(await installUpdate()).toEqual({ step: 'relaunch', reason: 'cannot restart' })
  })
})
