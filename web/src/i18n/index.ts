import { createI18n } from 'vue-i18n'
import zhCN from './locales/zh-CN'
import { compileMessage } from './messageCompiler'

export type AppLocale = 'zh-CN' | 'en'
export type LanguageSetting = 'AUTO' | AppLocale

/** "AUTO" follows the web view's language; a language counts by its base part, Chinese otherwise. */
export function resolveLocale(setting: string, webviewLanguage: string): AppLocale {
  const language = setting === 'AUTO' ? webviewLanguage : setting
  const base = language.split(/[-_]/, 1)[0]?.toLowerCase() ?? ''
  if (base === 'en') return 'en'
  return 'zh-CN'
}

type MessageSchema = typeof zhCN

export const i18n = createI18n({
  legacy: false,
  locale: 'zh-CN' as AppLocale,
  fallbackLocale: 'zh-CN',
  // The other catalogues load on first use.
  messages: { 'zh-CN': zhCN } as Record<AppLocale, MessageSchema>,
  messageCompiler: compileMessage,
})

const loaders: Record<AppLocale, () => Promise<{ default: MessageSchema }>> = {
  'zh-CN': async () => ({ default: zhCN }),
  en: () => import('./locales/en'),
}

/** Switches the language, loading its catalogue on first use. */
export async function setLocale(locale: AppLocale): Promise<void> {
  if (!i18n.global.availableLocales.includes(locale)) {
    const messages = (await loaders[locale]()).default
    i18n.global.setLocaleMessage(locale, messages)
  }
  i18n.global.locale.value = locale
  if (typeof document !== 'undefined') document.documentElement.lang = locale
}
