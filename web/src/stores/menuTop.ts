import { defineStore } from 'pinia'

/** Plugin states: built in, installed, downloading, not installed, uninstalling, can update. */
export const PluginState = { BUILTIN: 0, INSTALLED: 1, DOWNLOADING: 2, UNINSTALLED: 3, UNINSTALLING: 4, CAN_UPDATE: 5 } as const
export type PluginState = (typeof PluginState)[keyof typeof PluginState]

/** An entry of the main window's left bar. Titles are message keys; icons name icons of the icon set. */
export interface MenuEntry {
  url: string
  icon: string
  iconAction: string
  title: string
  shortTitle: string
  size?: { width: number; height: number; minWidth?: number; minHeight?: number }
  window?: { resizable: boolean }
  state: PluginState
  isAdd: boolean
  dot: boolean
  progress: number
  miniShow: boolean
  badge?: number
}

function entry(url: string, icon: string, iconAction: string, extra: Partial<MenuEntry> = {}): MenuEntry {
  return {
    url,
    icon,
    iconAction,
    title: `menu.${url}.title`,
    shortTitle: `menu.${url}.short`,
    state: PluginState.BUILTIN,
    isAdd: true,
    dot: false,
    progress: 0,
    miniShow: false,
    ...extra,
  }
}

export function defaultMenuTop(): MenuEntry[] {
  return [entry('message', 'MessageCircle', 'MessageCircleMore'), entry('friendsList', 'Users', 'UsersRound')]
}

export function defaultPlugins(): MenuEntry[] {
  return [
    entry('dynamic', 'Aperture', 'Aperture', {
      size: { width: 600, height: 800, minWidth: 600, minHeight: 550 },
      window: { resizable: true },
    }),
    entry('robot', 'Bot', 'BotMessageSquare', {
      size: { width: 1380, height: 800, minWidth: 1240 },
      window: { resizable: true },
    }),
  ]
}

/** The lower entries of the left bar; fixed, not a store. */
export function lowerMenu(): MenuEntry[] {
  return [
    entry('fileManager', 'Folder', 'FolderOpen', { size: { width: 840, height: 600 }, window: { resizable: false } }),
    entry('mail', 'Star', 'Star', { size: { width: 840, height: 600 }, window: { resizable: true } }),
  ]
}

export const useMenuTopStore = defineStore('menuTop', {
  state: () => ({
    menuTop: defaultMenuTop(),
  }),
  share: true,
})
